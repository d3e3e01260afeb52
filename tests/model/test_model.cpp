/*
 * Pins down the exact text that the number formatters give, the strict conversions from text to
 * numbers, the CP1250 codec and the cells of the grid model. The checks with many cases are table
 * driven: a slot ending in _data fills the rows, and Qt Test runs the slot of the same name once
 * for each of them. The slots share no state, so one can be run alone. Conversions reject bad
 * input by throwing Error, and its message is compared word for word.
 */
#include "model/Codepage.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "model/GridModel.h"

#include <QtTest>
#include <cmath>
#include <limits>

class ModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fixedText_data();
    void fixedText();
    void fixedTextSeparator();
    void thresholdText_data();
    void thresholdText();
    void generalText();
    void twoDigits_data();
    void twoDigits();
    void errorBoxText_data();
    void errorBoxText();
    void integers_data();
    void integers();
    void floats_data();
    void floats();
    void codepageRoundTrip();
    void codepageUnencodable();
    void gridCells();
};

void ModelTest::fixedText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("text");
    QTest::newRow("50") << 50.0 << 4 << 3 << "50.000";
    QTest::newRow("pi") << 3.14159 << 4 << 3 << "3.142";
    // Precision counts significant digits and is applied before the padding: 123.456 cut to four
    // digits is 123.5, which is then filled up to three decimals.
    QTest::newRow("precision cuts decimals") << 123.456 << 4 << 3 << "123.500";
    QTest::newRow("four integer digits") << 9999.4 << 4 << 3 << "9999.000";
    // The choice of form is made after rounding. 9999.6 at four digits becomes 10000, which needs
    // five integer digits, so it takes the exponent form, while 9999.4 above rounds to 9999 and
    // stays fixed.
    QTest::newRow("rounds into exponent") << 9999.6 << 4 << 3 << "1E004";
    QTest::newRow("exponent with digits") << 12345.6 << 4 << 3 << "1.235E004";
    QTest::newRow("negative exponent form") << -12345.6 << 4 << 3 << "-1.235E004";
    // The sign is dropped once the rounded value is zero, so -0.0004 at three decimals doesn't
    // show as "-0.000".
    QTest::newRow("no minus on zero") << -0.0004 << 4 << 3 << "0.000";
    QTest::newRow("negative zero") << -0.0 << 4 << 3 << "0.000";
    // A tie moves away from zero. Rounding to even would give 0.000 here and -2 in the next row.
    QTest::newRow("half away from zero") << 0.0005 << 4 << 3 << "0.001";
    QTest::newRow("negative half") << -2.5 << 1 << 0 << "-3";
    // The double nearest to 2.675 lies slightly below it, so rounding the exact binary value would
    // give 2.67. The expected 2.68 needs rounding on the decimal digits.
    QTest::newRow("decimal value rounds") << 2.675 << 4 << 2 << "2.68";
    QTest::newRow("below one") << 0.25 << 4 << 3 << "0.250";
    QTest::newRow("negative") << -6.25 << 4 << 3 << "-6.250";
    QTest::newRow("2E004") << 20000.0 << 4 << 3 << "2E004";
    QTest::newRow("current 8.00") << 8.0 << 4 << 2 << "8.00";
    QTest::newRow("current 12.34") << 12.34 << 4 << 2 << "12.34";
    QTest::newRow("current 655.40") << 655.35 << 4 << 2 << "655.40";
    QTest::newRow("40.000") << 40.0 << 4 << 3 << "40.000";
    // The decimals also set the width of the exponent: E05 with two, E004 with three in the rows
    // above. The mantissa still follows the precision, so it keeps four digits.
    QTest::newRow("exponent padded to decimals") << 123456.0 << 4 << 2 << "1.235E05";
    // Small values have no exponent form here; they round away to zero. ThresholdText differs in
    // this, see its 5E-5 row.
    QTest::newRow("small value rounds away") << 0.00004 << 4 << 3 << "0.000";
}

void ModelTest::fixedText()
{
    QFETCH(double, value);
    QFETCH(int, precision);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    QCOMPARE(FixedText(value, precision, decimals, u'.'), text);
}

void ModelTest::fixedTextSeparator()
{
    // The separator has to reach both forms, the fixed one and the mantissa of the exponent one.
    QCOMPARE(FixedText(12.5, 4, 3, u','), QStringLiteral("12,500"));
    QCOMPARE(FixedText(12345.6, 4, 3, u','), QStringLiteral("1,235E004"));
    QCOMPARE(FixedText(std::nan(""), 4, 3, u'.'), QStringLiteral("NAN"));
}

void ModelTest::thresholdText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("12.5") << 12.5 << "12.5";
    QTest::newRow("-10000") << -10000.0 << "-10000";
    QTest::newRow("0.1234567") << 0.1234567 << "0.123457";
    QTest::newRow("100000") << 100000.0 << "100000";
    QTest::newRow("999999.4") << 999999.4 << "999999";
    // Six significant digits are kept. 999999.5 rounds up to 1000000, one integer digit too many,
    // and so turns into 1E6 with an unpadded exponent, while 999999.4 still fits.
    QTest::newRow("999999.5") << 999999.5 << "1E6";
    QTest::newRow("1234567") << 1234567.0 << "1.23457E6";
    QTest::newRow("0.0001") << 0.0001 << "0.0001";
    // 0.0001 is still written out in the row above; one decimal place further down the exponent
    // form takes over.
    QTest::newRow("0.00005") << 0.00005 << "5E-5";
    QTest::newRow("-0.00000042") << -0.00000042 << "-4.2E-7";
    QTest::newRow("12.34567") << 12.34567 << "12.3457";
    QTest::newRow("4.5") << 4.5 << "4.5";
    QTest::newRow("negative zero") << -0.0 << "0";
}

void ModelTest::thresholdText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(ThresholdText(value), text);
}

void ModelTest::generalText()
{
    QCOMPARE(GeneralText(1, u'.'), QStringLiteral("1"));
    QCOMPARE(GeneralText(0, u'.'), QStringLiteral("0"));
    // Fifteen digits must come through unrounded and without an exponent, unlike the six of
    // ThresholdText.
    QCOMPARE(GeneralText(123456789012345.0, u'.'), QStringLiteral("123456789012345"));
    QCOMPARE(GeneralText(2.5, u','), QStringLiteral("2,5"));
}

void ModelTest::twoDigits_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // An empty text becomes a single "0", not "00"; the padding to two places is seen with one
    // character.
    QTest::newRow("empty") << ""
                           << "0";
    QTest::newRow("one") << "7"
                         << "07";
    QTest::newRow("two") << "12"
                         << "12";
    QTest::newRow("three") << "123"
                           << "123";
}

void ModelTest::twoDigits()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(TwoDigits(in), out);
}

void ModelTest::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Read Timeout"
                            << "Read Timeout.";
    QTest::newRow("ends in dot") << "Max line length exceeded."
                                 << "Max line length exceeded.";
    // The quotes inside the message play no part. What counts is the last character: "t" sorts
    // above the dot, so a dot is added. The apostrophe and the comma in the rows below sort under
    // it and get none, the slash sorts just above it and does.
    QTest::newRow("quote is below dot") << "'x' is not"
                                        << "'x' is not.";
    QTest::newRow("closing quote") << "abc'"
                                   << "abc'";
    QTest::newRow("digit is above dot") << "Error 5"
                                        << "Error 5.";
    QTest::newRow("slash is above dot") << "a/"
                                        << "a/.";
    QTest::newRow("comma is below dot") << "a,"
                                        << "a,";
    // There is no last character to look at, and no lone dot may appear.
    QTest::newRow("empty") << ""
                           << "";
}

void ModelTest::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorBoxText(message), shown);
}

void ModelTest::integers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    // Wider than the 32-bit result, so that both limits can be written as plain values. Rows with
    // ok false carry a 0 that is not compared.
    QTest::addColumn<qint64>("value");
    QTest::newRow("plain") << "1001" << true << qint64(1001);
    QTest::newRow("blank in front") << " 1001" << false << qint64(0);
    QTest::newRow("blank after") << "1001 " << false << qint64(0);
    QTest::newRow("blanks around") << " 42 " << false << qint64(0);
    QTest::newRow("tab in front") << "\t1001" << false << qint64(0);
    QTest::newRow("line end after") << "1001\r\n" << false << qint64(0);
    QTest::newRow("blank after the sign") << "- 7" << false << qint64(0);
    QTest::newRow("signed") << "-7" << true << qint64(-7);
    QTest::newRow("largest") << "2147483647" << true << qint64(2147483647);
    QTest::newRow("smallest") << "-2147483648" << true << qint64(-2147483648LL);
    // One above the largest 32-bit value must fail and not wrap round to -2147483648.
    QTest::newRow("too large") << "2147483648" << false << qint64(0);
    QTest::newRow("letters") << "abc" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("sign only") << "-" << false << qint64(0);
    QTest::newRow("decimal") << "1.5" << false << qint64(0);
}

void ModelTest::integers()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qint64, value);
    try {
        // A throw skips the two checks below and lands in the handler, which demands that the row
        // expected a failure. A conversion that wrongly succeeds is caught by the check of ok.
        const qint32 v = StrToInt(text);
        QVERIFY(ok);
        QCOMPARE(qint64(v), value);
    } catch (const Error& e) {
        QVERIFY(!ok);
        // The message quotes the input unchanged, with its blanks, tabs and line ends.
        QCOMPARE(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
    }
}

void ModelTest::floats_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    QTest::newRow("12.5") << "12.5" << true << 12.5;
    QTest::newRow("-123.456") << "-123.456" << true << -123.456;
    QTest::newRow("exponent") << "1.23457E6" << true << 1.23457e6;
    QTest::newRow("negative exponent") << "5E-5" << true << 5e-5;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("comma") << "12,5" << false << 0.0;
    QTest::newRow("letters") << "abc" << false << 0.0;
    QTest::newRow("exponent without digits") << "1E" << false << 0.0;
    // Too small for a double: the nearest double, with its sign; too large fails.
    QTest::newRow("underflow to zero") << "1e-999" << true << 0.0;
    // Half of the smallest double is about 2.47e-324. 2e-324 lies below that and rounds to zero,
    // while 3e-324 further down lies above it and rounds up to the smallest double.
    QTest::newRow("underflow below half the smallest") << "2e-324" << true << 0.0;
    QTest::newRow("negative underflow") << "-1e-400" << true << -0.0;
    QTest::newRow("underflow to the smallest")
        << "3e-324" << true << std::numeric_limits<double>::denorm_min();
    QTest::newRow("subnormal") << "1e-310" << true << 1e-310;
    QTest::newRow("overflow") << "1e999" << false << 0.0;
    // The largest double is about 1.797E308, so this value overflows although its exponent looks
    // harmless.
    QTest::newRow("just past the largest") << "1.8E308" << false << 0.0;
}

void ModelTest::floats()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(double, value);
    try {
        QCOMPARE(StrToFloat(text), value);
        QVERIFY(ok);
    } catch (const Error& e) {
        QVERIFY(!ok);
        QCOMPARE(e.message(), QStringLiteral("'%1' is not a valid floating point value").arg(text));
    }
}

void ModelTest::codepageRoundTrip()
{
    QByteArray all;
    // Every byte value is included, also those CP1250 leaves unassigned. Each must decode to a
    // character of its own, or the way back could not restore the bytes.
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString text = FromCp1250(all);
    QCOMPARE(text.size(), 256);
    QCOMPARE(ToCp1250(text), all);
    QCOMPARE(FromCp1250(QByteArray("\xb9\xe6\xea\xb3\xf1\xf3\x9c\x9f\xbf")),
             QStringLiteral("ąćęłńóśźż"));
    QCOMPARE(Cp1250Char(0xB0), QChar(0x00B0)); // the degree sign of "°C"
}

void ModelTest::codepageUnencodable()
{
    // The euro sign has a byte in CP1250. The literal is split because a hex escape takes in all
    // hex digits that follow, and "b" is one.
    QCOMPARE(ToCp1250(QStringLiteral("a€b")), QByteArray("a\x80"
                                                         "b"));
    QCOMPARE(ToCp1250(QStringLiteral("a中b")), QByteArray("a?b"));
    // The emoji takes two UTF-16 units in a QString but must give one question mark, not two.
    QCOMPARE(ToCp1250(QString::fromUtf8("x\xF0\x9F\x98\x80y")), QByteArray("x?y"));
}

void ModelTest::gridCells()
{
    // One fixed text column, one editable number column with a mask and one without, so that each
    // kind of cell can be compared.
    GridModel grid({{QStringLiteral("Kanał"), GridColumn::Text, 45, false, 0, 0, {}},
                    {QStringLiteral("Próg"), GridColumn::Number, 108, true, -10000, 10000,
                     QStringLiteral("0.000")},
                    {QStringLiteral("Okres"), GridColumn::Number, 95, true, 0, 0, {}}});
    grid.AppendRows(2);
    QCOMPARE(grid.RowCount(), 2);
    QCOMPARE(grid.Text(0, 1), QString());
    // Cells that were never set read as empty text or as 0. The masked column shows that 0 as
    // "0.000".
    QCOMPARE(grid.Number(1, 1), 0.0);
    QCOMPARE(grid.Text(1, 0), QStringLiteral("0.000"));
    grid.SetNumber(1, 0, 12.3456);
    QCOMPARE(grid.Number(1, 0), 12.3456); // the full value stays behind the mask
    // Text, Number and SetNumber take the column first, whereas Qt's index takes the row first.
    // Both address the same cell here.
    QCOMPARE(grid.index(0, 1).data().toString().remove(u','),
             QStringLiteral("12.346").remove(u','));
    grid.SetNumber(1, 1, 1e15); // no exponent form behind the mask
    // The value lies far outside the -10000 and 10000 given for the column, yet SetNumber stores
    // it without clamping.
    QCOMPARE(grid.Text(1, 1), QStringLiteral("1000000000000000.000"));
    grid.SetNumber(2, 0, 30);
    QCOMPARE(grid.Text(2, 0), QStringLiteral("30"));
    QVERIFY(!(grid.flags(grid.index(0, 0)) & Qt::ItemIsEditable));
    QVERIFY(grid.flags(grid.index(0, 1)) & Qt::ItemIsEditable);
}

QTEST_GUILESS_MAIN(ModelTest)
#include "test_model.moc"
