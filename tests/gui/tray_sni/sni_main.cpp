// The main() of the tray's D-Bus tests, on a small laptop's screen: the
// popup, with its files, transfers and notices, must fit it.
#include "gui/tray_sni/sni_run.h"

int main(int argc, char** argv)
{
    return qferrow::testing::run_tests_with_sni(argc, argv, QStringLiteral("1024x768x24"));
}
