// Controls that the system's common-controls library already has, wrapped thinly: the system
// draws them in its own style; the wrapper only creates the window and passes values on.
#pragma once

#include <cstdint>

#include "Controls.h"

namespace qmx {

// The system's progress bar ("msctls_progress32"). Max and Position are 64-bit (a count of
// bytes); the window's own range is 32-bit, so both are shifted right together until Max fits.
class TProgressBar : public TWinControl {
  QMX_DECLARE_CLASS()
 public:
  explicit TProgressBar(TComponent* owner);

  int64_t Max() const { return FMax; }
  void SetMax(int64_t value);
  int64_t Position() const { return FPosition; }
  // Kept within 0 to Max.
  void SetPosition(int64_t value);

  void Dispatch(TMessage& message) override;

 protected:
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;

 private:
  // Sends the range and the position to the window, when it exists.
  void UpdateWindow();

  int64_t FMax = 100;
  int64_t FPosition = 0;
};

}  // namespace qmx
