#pragma once

class QWidget;

namespace tovra {

// What assistive technology is told about a widget whose own interface says the
// wrong thing: a label that heads a section, a painted picture, a decoration.
enum class AccessibleRole { heading, image, hidden };

// Call before the widget is first asked about (normally in its constructor): the
// answer is cached once given. A heading reads its label's text, an image its
// accessible name; a hidden widget is reported invisible, so readers pass over it.
void setAccessibleRole(QWidget *widget, AccessibleRole role);

} // namespace tovra
