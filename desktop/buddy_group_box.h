#pragma once
// A group box whose title's mnemonic goes to a control drawn on it. The dialogs lay their
// controls over the box as siblings, not as its children, so the box's own handling (which
// looks among its children) would find nothing.

#include <QGroupBox>
#include <QPointer>

namespace quillon {

class BuddyGroupBox final : public QGroupBox {
  public:
    using QGroupBox::QGroupBox;
    void SetBuddy(QWidget* buddy) { buddy_ = buddy; }
    QWidget* Buddy() const { return buddy_; }

  protected:
    bool event(QEvent* event) override;

  private:
    QPointer<QWidget> buddy_;
};

}  // namespace quillon
