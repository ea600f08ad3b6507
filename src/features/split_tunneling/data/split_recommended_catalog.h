/*
 * Defines the recommended catalogue as plain values, together with the interface that delivers it.
 * A catalogue carries one version for all its lists, and each item in them names the mode it is
 * meant for, a category and a source. Consumers depend on the abstract service and receive the
 * whole catalogue by value through a task, so an implementation may load it asynchronously.
 */
#pragma once

#include "core/split_tunneling/split_tunneling_config.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace tovra {

// The order of the enumerators has no effect on a review, since recommendedCategoryRank assigns
// the ranks. A new one needs a case there and in splitRecommendedCategoryLabel.
enum class SplitRecommendedCategory {
    blockedRu,
    ai,
    games,
    downloads,
    messengers,
    video,
    social,
    development,
    russianServices,
    manualList,
};

// The review's label of a category: the Russian text, or the English source text
// (the key of the translation table).
QString splitRecommendedCategoryLabel(SplitRecommendedCategory category, bool russian);

enum class SplitRecommendedSource {
    runetfreedomGeoip,
    runetfreedomGeosite,
    domainListCommunity,
    manualTovra,
};

// The built-in catalogue fills this by position, so a new member belongs at the end.
struct SplitRecommendedApp {
    QString id;
    QString displayName;
    SplitTunnelingMode mode = SplitTunnelingMode::includeToVpn;
    SplitRecommendedCategory category = SplitRecommendedCategory::manualList;
    SplitRecommendedSource source = SplitRecommendedSource::manualTovra;
    QStringList aliases;
};

struct SplitRecommendedDomainCategory {
    QString id;
    QString title;
    SplitTunnelingMode mode = SplitTunnelingMode::includeToVpn;
    SplitRecommendedCategory category = SplitRecommendedCategory::manualList;
    SplitRecommendedSource source = SplitRecommendedSource::manualTovra;
    QStringList domains;
};

struct SplitRecommendedIpCategory {
    QString id;
    QString title;
    SplitTunnelingMode mode = SplitTunnelingMode::includeToVpn;
    SplitRecommendedCategory category = SplitRecommendedCategory::manualList;
    SplitRecommendedSource source = SplitRecommendedSource::manualTovra;
    // Empty in the built-in catalogue.
    QStringList entries;
};

struct SplitRecommendedCatalog {
    QString version;
    QList<SplitRecommendedApp> apps;
    QList<SplitRecommendedDomainCategory> domainCategories;
    QList<SplitRecommendedIpCategory> ipCategories;

    // The catalogue built into the program.
    static SplitRecommendedCatalog builtIn();
};

class SplitRecommendedCatalogService {
public:
    // Virtual so that an implementation can be deleted through this interface.
    virtual ~SplitRecommendedCatalogService() = default;
    virtual QCoro::Task<SplitRecommendedCatalog> loadCatalog() = 0;
};

// Answers at once with the built-in catalogue; stateless, never fails.
class MockSplitRecommendedCatalogService final : public SplitRecommendedCatalogService {
public:
    QCoro::Task<SplitRecommendedCatalog> loadCatalog() override;
};

} // namespace tovra
