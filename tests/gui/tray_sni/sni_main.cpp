// The main() of the tray's D-Bus tests.
#include "gui/tray_sni/sni_run.h"

int main(int argc, char** argv)
{
    return qferrow::testing::run_tests_with_sni(argc, argv, QStringLiteral("640x480x24"));
}
