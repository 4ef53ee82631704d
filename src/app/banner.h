#pragma once
// "Orvatel" in FIGlet's "standard" font, rendered by figlet at build time.
#include <string_view>

namespace orvatel {

std::string_view BannerText();
// Writes the banner on standard output, one line per row of the figure.
void PrintBanner();

}  // namespace orvatel
