// The fonts a desktop test draws with are the project's, not the machine's:
// fontconfig reads the tests' own file (DejaVu alone) unless the run names
// another (the layout runs under a second font set do).
#pragma once

#include <QtGlobal>

#include "source_dirs.h"

namespace qferrow::testing {

constexpr char PINNED_FONTS[] = QFERROW_TESTS_DIR "/gui/fonts/fonts.conf";
constexpr char SECOND_FONTS[] = QFERROW_TESTS_DIR "/gui/fonts/fonts-urw-noto.conf";

// Before the application object: fontconfig reads its file once.
inline void pin_fonts()
{
    if (!qEnvironmentVariableIsSet("FONTCONFIG_FILE"))
        qputenv("FONTCONFIG_FILE", PINNED_FONTS);
}

} // namespace qferrow::testing
