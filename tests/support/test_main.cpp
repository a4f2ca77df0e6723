// The main() of every test executable that does not bring its own: a Qt core
// application (for event loops, signals and timers) around GoogleTest.
#include <QCoreApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
