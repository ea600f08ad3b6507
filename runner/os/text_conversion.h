#pragma once

#include <string>
#include <string_view>

namespace tovra::os {

// UTF-16 to UTF-8, rejecting unpaired surrogates: text that cannot be converted
// becomes the empty text, never a partly converted one.
std::string wideToUtf8(std::u16string_view text);

// UTF-8 to UTF-16, rejecting overlong forms, surrogates encoded in UTF-8, values
// above U+10FFFF and truncated sequences; such text becomes the empty text.
std::u16string utf8ToWide(std::string_view text);

} // namespace tovra::os
