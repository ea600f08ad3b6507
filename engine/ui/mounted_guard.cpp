/*
 * Stores the disposed mark as a dynamic property on the object itself, so a check on any
 * descendant finds it by climbing the parents.
 */
#include "engine/ui/mounted_guard.h"

#include <QVariant>

namespace tovra {

namespace {
constexpr const char *kDisposedProperty = "tovra_disposed";
}

void markDisposed(QObject *object)
{
    if (object) {
        object->setProperty(kDisposedProperty, true);
    }
}

bool isDisposed(const QObject *object)
{
    for (const QObject *o = object; o; o = o->parent()) {
        if (o->property(kDisposedProperty).toBool()) {
            return true;
        }
    }
    return false;
}

} // namespace tovra
