#include "veltrana/Widget.h"

namespace veltrana {

// A type of the library's own, so the check has internal names to read.
class Gear {
 public:
  int teeth = 3;
};

int Widget::value() const {
  return secret() + hidden();
}

int Widget::secret() const {
  return Gear{}.teeth;
}

int Widget::helper() const {
  return 1;
}

int Widget::hidden() const {
  return 2;
}

}  // namespace veltrana
