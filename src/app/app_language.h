#pragma once

#include <QString>

#include <array>

namespace tovra {

// The interface languages, in their declared order (the first match wins where
// the order matters).
enum class LocalLanguage { russian, english, spanish, portuguese };
inline constexpr std::array<LocalLanguage, 4> kLocalLanguages = {
    LocalLanguage::russian, LocalLanguage::english, LocalLanguage::spanish, LocalLanguage::portuguese};

// The language code the texts are looked up with ("ru", "en", "es", "pt"); the
// settings store the same text.
QString languageCode(LocalLanguage value);

} // namespace tovra
