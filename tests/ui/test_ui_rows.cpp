/*
 * Drives a plain table view and a uniform-rows view through the same steps and requires them to
 * stay alike. Pair builds both over one Rows model in one window. A data slot lists row counts,
 * steps and widths; the test applies each step, lets Qt finish its pending work and compares the
 * two views. No expected values are written down for this, as the plain view is the reference. A
 * second test checks that a hundred thousand rows make no header sections in the uniform view and
 * that its last row can still be reached.
 */
#include "ui/GridView.h"
#include "ui/UniformRowsView.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QtTest>

#include <functional>

namespace
{

// Rows of texts, every seventh with a background and a tooltip, as the record
// list marks an alarm.
class Rows : public QAbstractTableModel
{
public:
    int count = 0;
    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : count;
    }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : 4;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Each text names its own cell, so row 12, column 3 reads "12.3" and a cell drawn in the
        // wrong place changes the pixels.
        if (role == Qt::DisplayRole)
            return QStringLiteral("%1.%2").arg(index.row()).arg(index.column());
        if (role == Qt::BackgroundRole && index.row() % 7 == 0)
            return QBrush(QColor(255, 200, 200));
        if (role == Qt::ToolTipRole && index.row() % 7 == 0)
            return QStringLiteral("Alarm");
        return {};
    }
    void Append(int rows)
    {
        // The range announced is inclusive: with 1000 rows, Append(50) announces 1000 to 1049. The
        // count has to change before endInsertRows, since the views may read rowCount as soon as
        // that signals.
        beginInsertRows({}, count, count + rows - 1);
        count += rows;
        endInsertRows();
    }
    void Clear()
    {
        beginResetModel();
        count = 0;
        endResetModel();
    }
};

struct Pair {
    // Declared before the window and so destroyed after it: the model outlives the window the
    // views are made in.
    Rows model;
    QTableView* plain = nullptr;
    QTableView* uniform = nullptr;
    QWidget window;

    explicit Pair(int rows, int width = 390)
    {
        model.Append(rows);
        // The column widths add up to 420, more than the default view width of 390, so sideways
        // scrolling takes part too.
        const ui::GridLook look{14, {60, 90, 150, 120}, false};
        ui::GridLook uniformLook = look;
        uniformLook.uniformRows = true;
        // The order matters: on the second pass plain is already set and uniform still null, so
        // the comparison with plain picks uniformLook.
        for (QTableView** view : {&plain, &uniform}) {
            *view =
                ui::MakeGridView(&window, QString(), &model, *view == plain ? look : uniformLook);
            (*view)->setSelectionMode(QAbstractItemView::ExtendedSelection);
            (*view)->setSelectionBehavior(QAbstractItemView::SelectRows);
            (*view)->setGeometry(*view == plain ? 0 : width + 10, 0, width, 201);
        }
        // With the default width the views start at 0 and 400 in a window 800 wide, so neither
        // covers the other.
        window.resize(2 * width + 20, 220);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
};

// What the operator does to a view, or what the list does to the model both
// views show.
struct Step {
    // Each step fills one of the two functions. The test looks at onModel first and, when it is
    // set, does not call onView.
    std::function<void(QTableView&, Rows&)> onView;
    std::function<void(Rows&)> onModel;
};

void Key(QTableView& view, Qt::Key key, Qt::KeyboardModifiers modifiers = {})
{
    QTest::keyClick(&view, key, modifiers);
}

void ClickAt(QTableView& view, QPoint at, Qt::KeyboardModifiers modifiers = {})
{
    // An item view takes its mouse events through the viewport, so the point is in viewport
    // coordinates, the same ones indexAt uses.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, at);
}

} // namespace

// Lets addColumn and QFETCH carry the steps as a meta type. The macro specializes a Qt template
// and must stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Step>)

// The view whose rows are not a header's sections against the table view it
// replaces, both over one model: the same scroll bar, current cell,
// selection, cells' places and the same pixels after each way an operator
// moves through a list.
class UiRowsTest : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test does not run a slot ending in _data as a test; it calls it to fill the table for the
    // slot of the same name.
    void behavesAsATableView_data();
    void behavesAsATableView();
    void keepsNoSectionPerRow();
};

void UiRowsTest::behavesAsATableView_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<std::vector<Step>>("steps");
    QTest::addColumn<int>("width"); // of each view; its columns take 420
    // These helpers capture by value because the steps run after this function has returned.
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m = {}) {
        return Step{[k, m](QTableView& v, Rows&) { Key(v, k, m); }, {}};
    };
    const auto click = [](QPoint at, Qt::KeyboardModifiers m = {}) {
        return Step{[at, m](QTableView& v, Rows&) { ClickAt(v, at, m); }, {}};
    };
    const auto bar = [](int value) {
        return Step{[value](QTableView& v, Rows&) { v.verticalScrollBar()->setValue(value); }, {}};
    };
    // The index is made when the step runs, from the model as it is then, and not kept in the
    // table.
    const auto scrollTo = [](int row, int column, QAbstractItemView::ScrollHint hint) {
        return Step{[=](QTableView& v, Rows& m) { v.scrollTo(m.index(row, column), hint); }, {}};
    };
    const auto append = [](int rows) { return Step{{}, [rows](Rows& m) { m.Append(rows); }}; };

    QTest::newRow("shown as it opens") << 1000 << std::vector<Step>{} << 390;
    QTest::newRow("fewer rows than the view holds")
        << 5 << std::vector<Step>{key(Qt::Key_Down)} << 390;
    QTest::newRow("no rows") << 0 << std::vector<Step>{key(Qt::Key_Down), key(Qt::Key_End)} << 390;
    QTest::newRow("keys down, page down, right, end")
        << 1000
        << std::vector<Step>{key(Qt::Key_Down),     key(Qt::Key_Down),  key(Qt::Key_PageDown),
                             key(Qt::Key_PageDown), key(Qt::Key_Right), key(Qt::Key_End),
                             key(Qt::Key_Up)}
        << 390;
    QTest::newRow("ctrl+end, page up, ctrl+home")
        << 1000
        << std::vector<Step>{key(Qt::Key_Down), key(Qt::Key_End, Qt::ControlModifier),
                             key(Qt::Key_PageUp), key(Qt::Key_Home, Qt::ControlModifier)}
        << 390;
    QTest::newRow("shift+page down selects rows")
        << 1000
        << std::vector<Step>{key(Qt::Key_Down), key(Qt::Key_PageDown, Qt::ShiftModifier),
                             key(Qt::Key_Down, Qt::ShiftModifier)}
        << 390;
    // The bar moves between the two clicks, so the range is extended from a row clicked before the
    // scroll.
    QTest::newRow("click, scroll, shift-click, ctrl-click")
        << 1000
        << std::vector<Step>{click({100, 20}), bar(30), click({100, 50}, Qt::ShiftModifier),
                             click({20, 110}, Qt::ControlModifier)}
        << 390;
    // 100000 is past the end and the scroll bar bounds it to its maximum; the second call reaches
    // the new maximum after the append.
    QTest::newRow("scrolled to the end, rows appended")
        << 1000 << std::vector<Step>{bar(100000), append(50), bar(100000), key(Qt::Key_Down)}
        << 390;
    QTest::newRow("scroll to a row: top, centre, bottom, visible")
        << 1000
        << std::vector<Step>{scrollTo(500, 0, QAbstractItemView::PositionAtTop),
                             scrollTo(600, 3, QAbstractItemView::PositionAtCenter),
                             scrollTo(100, 1, QAbstractItemView::PositionAtBottom),
                             scrollTo(999, 2, QAbstractItemView::EnsureVisible)}
        << 390;
    // The model is emptied while scrolled and fully selected, so the views are compared on what
    // they keep of both, then again with three new rows.
    QTest::newRow("select all, then the model emptied")
        << 1000
        << std::vector<Step>{bar(40), key(Qt::Key_A, Qt::ControlModifier),
                             Step{{}, [](Rows& m) { m.Clear(); }}, append(3)}
        << 390;
    // Columns that fit the view only without its vertical bar: the rows
    // need the bar, and with it the columns need the horizontal one.
    QTest::newRow("columns wider than the room the rows leave")
        << 1000 << std::vector<Step>{key(Qt::Key_Right), key(Qt::Key_End)} << 424;
}

void UiRowsTest::behavesAsATableView()
{
    QFETCH(int, rows);
    QFETCH(std::vector<Step>, steps);
    QFETCH(int, width);
    Pair pair(rows, width);
    // Without this check two ordinary table views would compare equal and the test would prove
    // nothing.
    QVERIFY(qobject_cast<ui::UniformRowsView*>(pair.uniform));
    Rows& model = pair.model;
    for (size_t i = 0; i < steps.size(); ++i) {
        // A model step runs once, as both views share the model; running it for each view would
        // append twice.
        if (steps[i].onModel) {
            steps[i].onModel(model);
        } else {
            for (QTableView* view : {pair.plain, pair.uniform}) {
                // Each view gets the focus before its step, so both go through the same focus
                // events.
                view->setFocus();
                steps[i].onView(*view, model);
            }
        }
        // Item views put off part of their layout to the event loop; the scroll bars are read only
        // after it has run.
        QCoreApplication::processEvents();
        // A step may have changed the count, and the last row is looked up below.
        rows = model.count;

        // The number counts from 0, so "after step 0" means the first step.
        const QString at = QStringLiteral("after step %1").arg(i);
        const QScrollBar* a = pair.plain->verticalScrollBar();
        const QScrollBar* b = pair.uniform->verticalScrollBar();
        QCOMPARE(b->maximum(), a->maximum());
        QCOMPARE(b->value(), a->value());
        QCOMPARE(b->pageStep(), a->pageStep());
        QCOMPARE(b->isVisible(), a->isVisible());
        const QScrollBar* across = pair.plain->horizontalScrollBar();
        QCOMPARE(pair.uniform->horizontalScrollBar()->maximum(), across->maximum());
        QCOMPARE(pair.uniform->horizontalScrollBar()->isVisible(), across->isVisible());
        QCOMPARE(pair.uniform->horizontalScrollBar()->value(), across->value());
        QCOMPARE(pair.uniform->currentIndex(), pair.plain->currentIndex());
        // Indexes of the two views can be compared because they belong to the same model. The
        // lists must match in order as well.
        QCOMPARE(pair.uniform->selectionModel()->selectedRows(),
                 pair.plain->selectionModel()->selectedRows());
        // Both views must give the same answer even at a point with no cell, where the index is
        // invalid.
        for (const QPoint p : {QPoint(5, 3), QPoint(100, 60), QPoint(300, 150), QPoint(10, 195)})
            QVERIFY2(pair.uniform->indexAt(p) == pair.plain->indexAt(p), qPrintable(at));
        // Takes the first row, often scrolled out of sight, the row at the top, one a little below
        // it and the last. In an empty model these indexes are invalid, and the views must agree
        // on that too.
        for (int row : {0, b->value(), b->value() + 3, rows - 1})
            QVERIFY2(pair.uniform->visualRect(model.index(row, 1)) ==
                         pair.plain->visualRect(model.index(row, 1)),
                     qPrintable(at));
        pair.window.setFocus(); // the focus frame is not what is compared
        QCoreApplication::processEvents();
        QVERIFY2(pair.uniform->grab().toImage() == pair.plain->grab().toImage(), qPrintable(at));
    }
}

void UiRowsTest::keepsNoSectionPerRow()
{
    Pair pair(0);
    for (int i = 0; i < 10; ++i)
        pair.model.Append(10000);
    QCoreApplication::processEvents();
    // The table view's header holds a section for each of the 10 times 10000 rows, which is the
    // cost the uniform view does without.
    QCOMPARE(pair.plain->verticalHeader()->count(), 100000);
    QCOMPARE(pair.uniform->verticalHeader()->count(), 0);
    pair.uniform->scrollToBottom();
    const QModelIndex last = pair.model.index(99999, 0);
    // The whole rectangle must lie inside, so a last row cut off at the bottom fails, and so does
    // an empty rectangle.
    QVERIFY(pair.uniform->viewport()->rect().contains(pair.uniform->visualRect(last)));
    // Goes from index to place and back, so the two calculations must agree at the far end of the
    // list.
    QCOMPARE(pair.uniform->indexAt(pair.uniform->visualRect(last).center()), last);
}

// The test class is defined in a .cpp, so the output of moc for it has to be included here.
QTEST_MAIN(UiRowsTest)
#include "test_ui_rows.moc"
