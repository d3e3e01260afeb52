#include <QCoreApplication>

int RunRecordListTest(int argc, char** argv);
int RunRecordDownloadTest(int argc, char** argv);
int RunPreviewTest(int argc, char** argv);
int RunRecordFileTest(int argc, char** argv);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failed = 0;
    failed += RunRecordListTest(argc, argv);
    failed += RunRecordDownloadTest(argc, argv);
    failed += RunPreviewTest(argc, argv);
    failed += RunRecordFileTest(argc, argv);
    return failed == 0 ? 0 : 1;
}
