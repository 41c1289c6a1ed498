/*
 * Moves focus to the buddy when the title's mnemonic fires. Once the buddy is gone, QPointer reads
 * null and QGroupBox handles the event.
 */
#include "desktop/buddy_group_box.h"

#include <QEvent>

namespace quillon {

bool BuddyGroupBox::event(QEvent* event) {
    if (event->type() == QEvent::Shortcut && buddy_ != nullptr) {
        buddy_->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    return QGroupBox::event(event);
}

}  // namespace quillon
