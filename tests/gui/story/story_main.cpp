// The main() of the product's story: a screen as large as a laptop's, so
// that every window fits as the user would see it.
#include "gui/tray_sni/sni_run.h"

int main(int argc, char** argv)
{
    return qferrow::testing::run_tests_with_sni(argc, argv, QStringLiteral("1280x1024x24"));
}
