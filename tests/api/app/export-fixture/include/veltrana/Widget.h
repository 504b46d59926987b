#pragma once

// A public class as a careless header would declare it: the export check must
// name the private member that the library exports for no app to call.

#include "veltrana/Export.h"

namespace veltrana {

class VELTRANA_EXPORT Widget {
 public:
  int value() const;
  /// Inline code of the header calls helper(), so an app links against it.
  template <class T>
  T as() const {
    return static_cast<T>(helper());
  }

 private:
  int secret() const;
  int helper() const;
  VELTRANA_NO_EXPORT int hidden() const;
};

}  // namespace veltrana
