/*
 * Fills RecordList, a table model of seven columns, row by row or in a batch, sorts it by header
 * clicks or directly, and reads the cells back. Most expected orders are written out by hand; the
 * tests with many kinds of keys compare with a std::stable_sort of the same rows instead. One test
 * also saves two lists with SaveRecordList to show that the way a row stores its texts does not
 * change the file. Each test function builds its own lists, so nothing passes from one test to the
 * next.
 */
#include "monitor/RecordFile.h"
#include "monitor/RecordList.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <bit>
#include <limits>
#include <numeric>
#include <random>

namespace
{

// Gives back the index of the new row. The texts start at column 1, because column 0 holds the
// number; columns without a text keep what AppendRow gave them.
int addRow(RecordList& list, double number, const QStringList& texts)
{
    const int r = list.AppendRow();
    list.SetNumber(r, number);
    for (int c = 1; c <= texts.size(); ++c)
        list.SetText(c, r, texts[c - 1]);
    return r;
}

// Reads from the top row down, so the result shows the current order after a sort.
QStringList column(const RecordList& list, int c)
{
    QStringList out;
    for (int r = 0; r < list.RowCount(); ++r)
        out << list.Text(c, r);
    return out;
}

} // namespace

class RecordListTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void headersAndWidths();
    void newRowDefaults();
    void displayTextIsTheCellText();
    void batchIsOneInsertion();
    void dataColumnOlderDayFirstThenLast();
    void numberFirstClickDescending();
    void valueColumnFirstClickDescending();
    void clickAnotherColumnStartsItsOwnDirection();
    void textOrderByCodeValues_data();
    void textOrderByCodeValues();
    void sortIsStable();
    void textSortMatchesReference_data();
    void textSortMatchesReference();
    void numberOrderByValue_data();
    void numberOrderByValue();
    void sortMovesWholeRows();
    void appendAfterSortGoesToTheEnd();
    void persistentIndexFollowsItsRow();
};

void RecordListTest::headersAndWidths()
{
    const QStringList headers{"Lp.",    "Data",      "Godzina",        "Czujnik",
                              "Pomiar", "Jednostka", "Prąd pętli [mA]"};
    RecordList list;
    QCOMPARE(list.columnCount(), 7);
    for (int c = 0; c < RecordList::ColumnCount; ++c) {
        QCOMPARE(RecordList::Headers()[size_t(c)], headers[c]);
        QCOMPARE(list.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), headers[c]);
        QCOMPARE(list.headerData(c, Qt::Horizontal, Qt::AccessibleTextRole).toString(), headers[c]);
    }
    QCOMPARE(RecordList::ColumnWidths, (std::array<int, 7>{43, 73, 77, 81, 93, 60, 90}));
    // A new list already counts column 4 as sorted ascending, although no sort has run. This
    // decides what the first click on that column does.
    QCOMPARE(list.SortedColumn(), 4);
    QCOMPARE(list.SortOrder(), Qt::AscendingOrder);
}

void RecordListTest::newRowDefaults()
{
    RecordList list;
    QCOMPARE(list.AppendRow(), 0);
    QCOMPARE(list.AppendRow(), 1);
    QCOMPARE(list.RowCount(), 2);
    QCOMPARE(list.Number(1), 0.0);
    QCOMPARE(list.Text(0, 1), QStringLiteral("0"));
    // An empty text and a null QString compare equal, so this does not tell which of the two the
    // list returns.
    for (int c = 1; c < RecordList::ColumnCount; ++c)
        QCOMPARE(list.Text(c, 1), QString());
    QVERIFY(!(list.flags(list.index(0, 2)) & Qt::ItemIsEditable));
}

void RecordListTest::displayTextIsTheCellText()
{
    RecordList list;
    addRow(list, 12, {"05-06-14", "12:30:05", "Master A1", "40.000", "°C", "8.00"});
    // The argument orders differ: SetNumber takes the row first, SetText and Text take the column
    // first, and index takes the row first. This call replaces the 12 in row 0.
    list.SetNumber(0, 2.5);
    for (int c = 0; c < RecordList::ColumnCount; ++c) {
        const QModelIndex i = list.index(0, c);
        QCOMPARE(list.data(i, Qt::DisplayRole).toString(), list.Text(c, 0));
        QCOMPARE(list.data(i, Qt::AccessibleTextRole).toString(), list.Text(c, 0));
    }
    QCOMPARE(list.Text(0, 0), QStringLiteral("2.5"));
    QCOMPARE(list.Text(5, 0), QStringLiteral("°C"));
    // A text set in column 0 is read as a number, so "7" becomes 7.0.
    list.SetText(0, 0, QStringLiteral("7"));
    QCOMPARE(list.Number(0), 7.0);
}

void RecordListTest::batchIsOneInsertion()
{
    RecordList list;
    list.AppendRow();
    // Must be connected before Append, or the insertion would go uncounted.
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    RecordList::Batch batch(list);
    // The batch counts on from the list's one row and moves up with each Add: NextRow is 1, 2, 3
    // in the loop, so the numbers stored are 2, 3, 4.
    QCOMPARE(batch.NextRow(), 1);
    for (int i = 0; i < 3; ++i) {
        RecordList::TextIds ids{};
        // Ids leave out the number column, so ids[0] belongs to column 1 and ids[3] to column 4.
        ids[0] = batch.Intern(QStringLiteral("05-06-14"));
        ids[3] = batch.Intern(QString::number(i));
        batch.Add(batch.NextRow() + 1, ids);
    }
    // Rows in the batch are not in the list until Append takes them in.
    QCOMPARE(list.RowCount(), 1);
    list.Append(batch);
    QCOMPARE(inserted.size(), 1);
    // The signal carries the parent, the first row and the last row, both ends included: three
    // rows after row 0 are 1 to 3.
    QCOMPARE(inserted[0][1].toInt(), 1);
    QCOMPARE(inserted[0][2].toInt(), 3);
    QCOMPARE(column(list, 0), (QStringList{"0", "2", "3", "4"}));
    QCOMPARE(column(list, 4), (QStringList{"", "0", "1", "2"}));
    QCOMPARE(list.Text(1, 3), QStringLiteral("05-06-14"));
}

void RecordListTest::dataColumnOlderDayFirstThenLast()
{
    RecordList list;
    addRow(list, 1, {"05-06-15", "08:00:00"});
    addRow(list, 2, {"05-06-14", "09:00:00"});
    addRow(list, 3, {"05-06-15", "10:00:00"});
    addRow(list, 4, {"05-06-14", "11:00:00"});
    list.HeaderClick(1);
    QCOMPARE(list.SortedColumn(), 1);
    QCOMPARE(list.SortOrder(), Qt::AscendingOrder);
    QCOMPARE(column(list, 1), (QStringList{"05-06-14", "05-06-14", "05-06-15", "05-06-15"}));
    QCOMPARE(column(list, 0), (QStringList{"2", "4", "1", "3"}));
    list.HeaderClick(1);
    QCOMPARE(list.SortOrder(), Qt::DescendingOrder);
    QCOMPARE(column(list, 1), (QStringList{"05-06-15", "05-06-15", "05-06-14", "05-06-14"}));
    // The second click does not mirror the list. Rows of the same day keep their order, so 2, 4,
    // 1, 3 becomes 1, 3, 2, 4 and not 3, 1, 4, 2.
    QCOMPARE(column(list, 0), (QStringList{"1", "3", "2", "4"}));
}

void RecordListTest::numberFirstClickDescending()
{
    RecordList list;
    for (int n = 1; n <= 3; ++n)
        addRow(list, n, {});
    // Column 0 is not yet the sorted column, so it starts in its own direction, descending. A
    // further click on the same column turns the order round.
    list.HeaderClick(0);
    QCOMPARE(list.SortedColumn(), 0);
    QCOMPARE(list.SortOrder(), Qt::DescendingOrder);
    QCOMPARE(column(list, 0), (QStringList{"3", "2", "1"}));
    list.HeaderClick(0);
    QCOMPARE(list.SortOrder(), Qt::AscendingOrder);
    QCOMPARE(column(list, 0), (QStringList{"1", "2", "3"}));
}

void RecordListTest::valueColumnFirstClickDescending()
{
    RecordList list;
    addRow(list, 1, {"", "", "", "1.000"});
    addRow(list, 2, {"", "", "", "3.000"});
    addRow(list, 3, {"", "", "", "2.000"});
    // Column 4 counts as sorted ascending from the start, so even the first click turns it round
    // to descending.
    list.HeaderClick(4);
    QCOMPARE(list.SortOrder(), Qt::DescendingOrder);
    QCOMPARE(column(list, 4), (QStringList{"3.000", "2.000", "1.000"}));
}

void RecordListTest::clickAnotherColumnStartsItsOwnDirection()
{
    RecordList list;
    addRow(list, 1, {"b", "", "", "x"});
    addRow(list, 2, {"a", "", "", "y"});
    list.HeaderClick(4); // "Pomiar" descending
    list.HeaderClick(1); // "Data": a text column starts ascending
    QCOMPARE(list.SortedColumn(), 1);
    QCOMPARE(list.SortOrder(), Qt::AscendingOrder);
    QCOMPARE(column(list, 1), (QStringList{"a", "b"}));
    // Coming back from another column, column 4 starts ascending like the text columns. Only its
    // place as the sorted column of a new list makes its very first click descending.
    list.HeaderClick(4); // "Pomiar" is no longer the sorted column
    QCOMPARE(list.SortOrder(), Qt::AscendingOrder);
    QCOMPARE(column(list, 4), (QStringList{"x", "y"}));
    list.HeaderClick(0);
    QCOMPARE(list.SortOrder(), Qt::DescendingOrder);
    list.HeaderClick(3);
    list.HeaderClick(0); // "Lp." starts descending every time it becomes the sorted column
    QCOMPARE(list.SortOrder(), Qt::DescendingOrder);
    QCOMPARE(column(list, 0), (QStringList{"2", "1"}));
}

void RecordListTest::textOrderByCodeValues_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("ascending");
    // Texts are compared from the left, and a prefix comes before the longer text: "100" stands
    // before "9" because 1 has a lower code than 9.
    QTest::newRow("empty and prefixes first")
        << QStringList{"10", "", "1", "9", "100"} << QStringList{"", "1", "10", "100", "9"};
    QTest::newRow("capitals before small letters")
        << QStringList{"mA", "MA", "bar", "Bar"} << QStringList{"Bar", "MA", "bar", "mA"};
    // Here ą is U+0105, Ł is U+0141 and ź is U+017A, all above z at U+007A. An order by the Polish
    // alphabet would put ą next to a.
    QTest::newRow("Polish letters after ASCII by code")
        << QStringList{"ź", "ą", "z", "a", "Ł"} << QStringList{"a", "z", "ą", "Ł", "ź"};
    // The minus sign has a lower code than the digits, and 2 a lower one than E, so "125.000"
    // stands before "1E004" and "50.000" comes last.
    QTest::newRow("numbers are texts")
        << QStringList{"-6.250", "125.000", "50.000", "0.000", "1E004"}
        << QStringList{"-6.250", "0.000", "125.000", "1E004", "50.000"};
}

void RecordListTest::textOrderByCodeValues()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, ascending);
    RecordList list;
    for (const QString& t : texts)
        addRow(list, 0, {"", "", t});
    list.HeaderClick(3);
    QCOMPARE(column(list, 3), ascending);
    list.HeaderClick(3);
    // Plain reversal is right only because no data row repeats a text; equal texts would have to
    // keep their order. A new row with repeats would need another expected list.
    std::reverse(ascending.begin(), ascending.end());
    QCOMPARE(column(list, 3), ascending);
}

// Equal keys keep the order they had before the click, whichever the direction.
void RecordListTest::sortIsStable()
{
    RecordList list;
    addRow(list, 1, {"", "", "Master A1"});
    addRow(list, 2, {"", "", "Master B1"});
    addRow(list, 3, {"", "", "Master A1"});
    addRow(list, 4, {"", "", "Master B1"});
    addRow(list, 5, {"", "", "Master A1"});
    list.HeaderClick(3);
    QCOMPARE(column(list, 0), (QStringList{"1", "3", "5", "2", "4"}));
    // Reversing the whole list would give 4, 2, 5, 3, 1. Only the two groups change places, and
    // inside each the rows stay as they were.
    list.HeaderClick(3);
    QCOMPARE(column(list, 0), (QStringList{"2", "4", "1", "3", "5"}));

    // The same rule for the number column, where the first click is descending: both rows with 1
    // come first as a, c, then b, d.
    RecordList numbers;
    addRow(numbers, 1, {"a"});
    addRow(numbers, 0, {"b"});
    addRow(numbers, 1, {"c"});
    addRow(numbers, 0, {"d"});
    numbers.HeaderClick(0);
    QCOMPARE(column(numbers, 1), (QStringList{"a", "c", "b", "d"}));
    numbers.HeaderClick(0);
    QCOMPARE(column(numbers, 1), (QStringList{"b", "d", "a", "c"}));
}

// Whole numbers close together are counted, others go by their bits: both
// must order by value and keep equal values in their order.
// Random texts in two columns, clicked in turn and grown in between, against
// a plain stable sort of the same rows. The list ranks a column's texts by
// sorting them alone when they are few, and by the pool's sorted texts
// otherwise; both ways must give the same order.
// A row holds its texts' ids while they fit in it, and keeps them beside the
// rows once one does not (a pool of more than 16.7 million texts): here the
// bound is lowered so that some rows, or all, keep them beside.
void RecordListTest::textSortMatchesReference_data()
{
    QTest::addColumn<quint32>("narrowIds");
    // The usual bound, under which these small lists keep every id in its row. With the bound at 0
    // no id is below it, so no row can hold its own.
    QTest::newRow("every row holds its ids") << RecordRow::NarrowIds;
    QTest::newRow("ids from 5 on beside the rows") << quint32(5);
    QTest::newRow("every row's ids beside the rows") << quint32(0);
}

void RecordListTest::textSortMatchesReference()
{
    QFETCH(quint32, narrowIds);
    // The seed is fixed and the generator's sequence is set by the standard, so a failure comes
    // back on every run.
    std::mt19937 random(7);
    const QStringList pieces{"a", "b", "A", "ą", "Ł", "z", "1", "10", " ", "ź", "\u00A0"};
    // Joins 0 to 4 pieces, so empty texts and repeats turn up among the keys and stability is
    // tested too.
    const auto text = [&] {
        QString t;
        for (int i = int(random() % 5); i > 0; --i)
            t += pieces[int(random() % pieces.size())];
        return t;
    };
    const QStringList sensors{"Slave 2 A1", "Master B1", "Slave 10 A1"};
    RecordList list(nullptr, narrowIds);
    QList<QStringList> rows;
    // Adds the same row at the end of the list and of the reference. The number is the count of
    // rows before it, so the first row has 0, and each reference row has the number at index 0 and
    // the texts from 1, as the list's columns do.
    const auto grow = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const QStringList texts{text(), "", sensors[int(random() % 3)]};
            addRow(list, rows.size(), texts);
            rows << QStringList{QString::number(rows.size())} + texts;
        }
    };
    // The direction is read back from the list, so this checks the order of the rows and not the
    // choice of direction. The reference keeps its order from click to click, which makes ties
    // depend on all earlier sorts, as they do in the list.
    const auto click = [&](int column) {
        list.HeaderClick(column);
        const bool ascending = list.SortOrder() == Qt::AscendingOrder;
        std::stable_sort(rows.begin(), rows.end(), [&](const QStringList& a, const QStringList& b) {
            // Swapping the two sides for descending order leaves equal rows where they were;
            // sorting ascending and reversing would not.
            const QString& x = ascending ? a[column] : b[column];
            const QString& y = ascending ? b[column] : a[column];
            // Compares UTF-16 code units one by one, without any locale rules.
            return std::lexicographical_compare(x.utf16(), x.utf16() + x.size(), y.utf16(),
                                                y.utf16() + y.size());
        });
        // Column 2 is left out because it is empty in every row at this point. A failed comparison
        // returns from the lambda only, and the test goes on.
        for (int r = 0; r < rows.size(); ++r)
            for (int c : {0, 1, 3})
                QCOMPARE(list.Text(c, r), rows[r][c]);
    };
    grow(300);
    click(3); // three texts among hundreds unsorted: ranked alone
    click(1); // most of the pool: the pool's texts are sorted
    click(1);
    grow(200);
    click(1); // the new texts are merged in
    click(3);
    grow(50);
    click(3);
    // A text set anew in a row whose ids are kept beside the rows, and one
    // that moves a row's ids there.
    list.SetText(2, 0, QStringLiteral("nowy"));
    list.SetText(3, 1, text() + QStringLiteral("inny"));
    rows[0][2] = QStringLiteral("nowy");
    // The random part of the new text was not kept, so the reference takes it from the list.
    rows[1][3] = list.Text(3, 1);
    QCOMPARE(list.Text(2, 0), QStringLiteral("nowy"));
    // Another text of row 1 must come through unchanged when that row gets a new one.
    QCOMPARE(list.Text(1, 1), rows[1][1]);

    // Saved as the same rows in a list whose rows all hold their ids.
    RecordList held;
    for (const QStringList& r : rows)
        addRow(held, r[0].toDouble(), r.mid(1));
    const QTemporaryDir dir;
    const auto save = [&](const RecordList& l, const QString& name) {
        SaveRecordList(l, dir.filePath(name), [](const QString&) {});
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray saved = save(list, QStringLiteral("list.txt"));
    // A file that cannot be read gives no bytes, and without this check two such results would
    // compare as equal.
    QVERIFY(!saved.isEmpty());
    QCOMPARE(saved, save(held, QStringLiteral("held.txt")));
}

void RecordListTest::numberOrderByValue_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::newRow("positions") << QList<double>{3, 1, 2, 1, 0, 5};
    // The repeated -3 shows that equal values keep their order also when the values lie far apart.
    QTest::newRow("whole numbers far apart") << QList<double>{1e9, -3, 7, -3, 4e12, 0};
    QTest::newRow("fractions") << QList<double>{10, -0.5, 2.25, -3, 0, 1e15, 2.25, 9};
    // Zero and negative zero are equal by value though their bits differ, so they must stay in the
    // order they were added. A sort by raw bits alone would part them.
    QTest::newRow("zero and negative zero") << QList<double>{0.0, -0.0, 1, -0.0, 0.0};
    QTest::newRow("negative zero among fractions") << QList<double>{-0.0, 0.5, 0.0, -0.25};
    // Whole numbers below 2^31 are kept in the row, the others beside it.
    QTest::newRow("at the edge of what a row holds")
        << QList<double>{2147483647.0, 2147483648.0, 2147483646.0, -1, 4294967295.0, 0.5};
    QTest::newRow("infinities") << QList<double>{1, std::numeric_limits<double>::infinity(), -1,
                                                 -std::numeric_limits<double>::infinity()};
}

void RecordListTest::numberOrderByValue()
{
    QFETCH(QList<double>, values);
    // Each direction gets a new list, so the second sort does not start from the result of the
    // first.
    for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        RecordList list;
        // Column 1 takes the row's position at the time it was added, which tells after the sort
        // where each row came from.
        for (double v : values)
            addRow(list, v, {QString::number(list.RowCount())});
        QList<int> expected(values.size());
        std::iota(expected.begin(), expected.end(), 0);
        // Sorts positions instead of values, with the operands swapped for descending order so
        // that ties keep the order of adding.
        std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
            return order == Qt::AscendingOrder ? values[a] < values[b] : values[b] < values[a];
        });
        // Sets column and direction outright, without the turning round that a header click does.
        list.sort(0, order);
        QList<int> actual;
        for (int r = 0; r < list.RowCount(); ++r) {
            actual << list.Text(1, r).toInt();
            // Compares the bits, since == would take -0.0 for 0.0. The sign of zero must come
            // through both storing and sorting.
            QCOMPARE(std::bit_cast<quint64>(list.Number(r)),
                     std::bit_cast<quint64>(values[actual.back()]));
        }
        QCOMPARE(actual, expected);
    }
}

void RecordListTest::sortMovesWholeRows()
{
    RecordList list;
    addRow(list, 1, {"05-06-14", "12:30:05", "Slave 2 A1", "40.000", "mA", "8.00"});
    addRow(list, 2, {"05-06-14", "12:30:06", "Master B2", "0", "", ""});
    addRow(list, 3, {"05-06-13", "23:59:59", "Slave 1 C1", "1", "", ""});
    // Sorting by the sensor text puts the rows in the order 2, 3, 1. All seven columns are then
    // read, so a cell left behind in its old place would show.
    list.HeaderClick(3);
    QCOMPARE(column(list, 3), (QStringList{"Master B2", "Slave 1 C1", "Slave 2 A1"}));
    QCOMPARE(column(list, 0), (QStringList{"2", "3", "1"}));
    QCOMPARE(column(list, 1), (QStringList{"05-06-14", "05-06-13", "05-06-14"}));
    QCOMPARE(column(list, 2), (QStringList{"12:30:06", "23:59:59", "12:30:05"}));
    QCOMPARE(column(list, 4), (QStringList{"0", "1", "40.000"}));
    QCOMPARE(column(list, 5), (QStringList{"", "", "mA"}));
    QCOMPARE(column(list, 6), (QStringList{"", "", "8.00"}));
}

void RecordListTest::appendAfterSortGoesToTheEnd()
{
    RecordList list;
    addRow(list, 2, {"b"});
    addRow(list, 1, {"c"});
    list.HeaderClick(1);
    // The list is not kept sorted: a new row goes to the end even though "a" belongs first.
    addRow(list, 3, {"a"});
    // Changing a text in the sorted column does not move its row either, so "z" stays on top.
    // SortedColumn still names the last column sorted by, not a promise that the rows are in order
    // now.
    list.SetText(1, 0, QStringLiteral("z"));
    QCOMPARE(column(list, 1), (QStringList{"z", "c", "a"}));
    QCOMPARE(list.SortedColumn(), 1);
}

void RecordListTest::persistentIndexFollowsItsRow()
{
    RecordList list;
    addRow(list, 1, {"c"});
    addRow(list, 2, {"a"});
    addRow(list, 3, {"b"});
    // Points to the row with "c", which sorts last. A view keeps its current row and selection in
    // such indexes, so the model has to move them along with the rows.
    const QPersistentModelIndex current = list.index(0, 1);
    QSignalSpy about(&list, &QAbstractItemModel::layoutAboutToBeChanged);
    QSignalSpy changed(&list, &QAbstractItemModel::layoutChanged);
    list.HeaderClick(1);
    // One sort gives exactly one pair of layout signals, and the persistent indexes must be right
    // once the second has been sent.
    QCOMPARE(about.size(), 1);
    QCOMPARE(changed.size(), 1);
    // The texts are now a, b, c, so the index has gone from row 0 to row 2 and still reads "c".
    QCOMPARE(current.row(), 2);
    QCOMPARE(current.data().toString(), QStringLiteral("c"));
}

// A core application is enough, since the model is tested without any view.
QTEST_GUILESS_MAIN(RecordListTest)

#include "test_recordlist.moc"
