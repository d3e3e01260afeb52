#include <QCoreApplication>

int RunRecordListTest(int argc, char** argv);
int RunRecordDownloadTest(int argc, char** argv);
int RunPreviewTest(int argc, char** argv);
int RunRecordFileTest(int argc, char** argv);

int main(int argc, char** argv)
{
    // The download and the preview format numbers with the system's decimal
    // separator; the expected texts hold a point.
    qputenv("LC_ALL", "C.UTF-8");
    QCoreApplication app(argc, argv);
    int failed = 0;
    failed += RunRecordListTest(argc, argv);
    failed += RunRecordDownloadTest(argc, argv);
    failed += RunPreviewTest(argc, argv);
    failed += RunRecordFileTest(argc, argv);
    return failed == 0 ? 0 : 1;
}
