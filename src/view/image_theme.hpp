// The colours a picture is drawn in: the value list of `--theme`.
#pragma once

namespace image {

/// The colours of a picture, in list order.
enum class ThemeArg { Light, Dark };

}  // namespace image
