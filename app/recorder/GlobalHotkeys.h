// The recorder's four global hotkeys (Ctrl+F12, Ctrl+F11, Ctrl+F10,
// Ctrl+F9): grabbed on the root window through the toolkit's own X
// connection and recognised in its native event filter, so they arrive
// whichever window has the focus, also while the window is hidden.
//
// Thread contract: the GUI thread only.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <memory>
#include <vector>

class TX11Display;
class TX11Hotkeys;

class TGlobalHotkeys : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
public:
  // The virtual-key codes the window dispatches on.
  enum TKey { vkF9 = 0x78, vkF10 = 0x79, vkF11 = 0x7A, vkF12 = 0x7B };

  explicit TGlobalHotkeys(QObject* AParent = nullptr);
  ~TGlobalHotkeys() override;

  // Grabs the four keys; one held by another program is left out (see
  // Taken). Returns how many were grabbed (0 without an X11 display).
  int RegisterAll();
  // The keys (TKey) that another program held at RegisterAll, in the order
  // F12, F11, F10, F9.
  const std::vector<int>& Taken() const { return FTaken; }

  bool nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr* AResult) override;

signals:
  // AKey: one of TKey; modifiers are exactly Ctrl.
  void Pressed(int AKey);

private:
  std::unique_ptr<TX11Display> FDisplay;
  std::unique_ptr<TX11Hotkeys> FHotkeys;
  std::vector<int> FTaken;
};
