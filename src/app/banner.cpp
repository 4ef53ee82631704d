/*
 * Serves the banner text generated at build time as a view and prints it to standard output.
 */
#include "app/banner.h"

#include <cstdio>

#include "banner_text.h"

namespace orvatel {

// Subtracting one from sizeof drops the array's terminating null, so the view holds only the
// printed characters.
std::string_view BannerText() { return {kBannerText, sizeof kBannerText - 1}; }

void PrintBanner() {
  std::string_view text = BannerText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvatel
