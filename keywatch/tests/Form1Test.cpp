/*
 * Drives a loaded window through a scripted dictionary and checks what its labels, key list,
 * tooltips, copied text and exit status then show. A window test sets the dictionary's answers,
 * loads the window, raises events such as OnServerConnect or OnKeyChange, and flushes before it
 * looks. What the window asked of the dictionary is read back, in order, from the backend's
 * recorded calls. The KeywatchReadingAids tests need no window: they call the functions that
 * compose and wrap the tip texts and compare the results.
 */
#include "keywatch/Form1.h"
#include "keywatch/ReadingAids.h"

#include "testing/ScriptedDictionary.h"
#include "testing/WindowTest.h"
#include "toolkit/ListView.h"
#include "toolkit/Runtime.h"
#include "toolkit/Widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace {

using kavlet::testing::Call;
using kavlet::testing::flushEvents;

// Tests call load() for a window that is not yet connected, or connect(), which loads it as well.
// Keys have to arrive after the connect event, as the window starts to listen there. change() and
// removal() flush after their event, so a test can look at the list straight away.
class KeywatchTest : public kavlet::testing::WindowTest<keywatch::Form1> {
protected:
    // Loads the window and lets the dictionary connect.
    void connect() {
        // The window reads these three while it handles OnServerConnect, so the answers must be
        // set before the event is raised.
        dictionary.set("IsConnected", true);
        dictionary.set("ServerAddress", QString("127.0.0.1"));
        dictionary.set("ServerPort", 5001);
        load();
        dictionary.raise("OnServerConnect");
        flushEvents();
    }

    void change(const QString& key, const QString& value) {
        dictionary.raise("OnKeyChange", {key, value});
        flushEvents();
    }
    void removal(const QString& key, const QString& value) {
        dictionary.raise("OnKeyRemoval", {key, value});
        flushEvents();
    }

    ui::ListView* list() { return ctl<ui::ListView>("lvStatus"); }
    QString caption(const char* label) { return ctl<ui::Label>(label)->Caption(); }

    // The list in display order, one "key=value" per item.
    QStringList rows() {
        QStringList shown;
        const ui::ListItems& items = list()->ListItems();
        // ListItems count from 1, unlike the rows of the Qt model, which other tests index from 0.
        // SubItem(1) is the Value column.
        for (int i = 1; i <= items.Count(); ++i)
            shown << items.Item(i).Text() + "=" + items.Item(i).SubItem(1);
        return shown;
    }

    // Built on the fixture's backend, so what the window asks of the dictionary turns up in
    // backend.calls().
    kavlet::testing::ScriptedDictionary dictionary{backend};
};

TEST_F(KeywatchTest, TheWindowIsLaidOutAsDesigned) {
    load();
    EXPECT_EQ(window->Caption(), "Kavlet Dictionary");
    EXPECT_EQ(window->Width(), 5535);
    EXPECT_EQ(window->Height(), 4050);
    struct Expected {
        const char* name;
        double left, top, width, height;
        const char* caption;
        double fontSize;
        bool bold;
    };
    // Label1 and lblStatus have the same place, size and caption; their order among the window's
    // children, checked last, is what tells them apart.
    const Expected labels[] = {
        {"Label1", 0, 0, 975, 255, "Attached:", 9.75, true},
        {"lblStatus", 0, 0, 975, 255, "Attached:", 9.75, true},
        {"statusLabel", 1080, 0, 855, 255, "", 8.25, false},
        {"Label2", 120, 3120, 735, 255, "Address:", 8.25, false},
        {"addressLabel", 840, 3120, 2655, 255, "", 8.25, false},
    };
    for (const Expected& e : labels) {
        auto* label = ctl<ui::Label>(e.name);
        EXPECT_EQ(label->Left(), e.left) << e.name;
        EXPECT_EQ(label->Top(), e.top) << e.name;
        EXPECT_EQ(label->Width(), e.width) << e.name;
        EXPECT_EQ(label->Height(), e.height) << e.name;
        EXPECT_EQ(label->Caption(), e.caption) << e.name;
        // An exact comparison of doubles works here because 9.75 and 8.25 have exact binary forms.
        EXPECT_EQ(label->font().pointSizeF(), e.fontSize) << e.name;
        EXPECT_EQ(label->font().bold(), e.bold) << e.name;
    }
    ui::ListView* keys = list();
    EXPECT_EQ(keys->Left(), 0);
    EXPECT_EQ(keys->Top(), 360);
    EXPECT_EQ(keys->Width(), 5535);
    EXPECT_EQ(keys->Height(), 2595);
    // lblStatus lies over Label1.
    EXPECT_GT(window->children().indexOf(ctl<ui::Label>("lblStatus")),
              window->children().indexOf(ctl<ui::Label>("Label1")));
}

TEST_F(KeywatchTest, TheKeyListIsSortedByKeyInAReportWithKeyAndValueColumns) {
    load();
    ui::ListView* keys = list();
    EXPECT_TRUE(keys->Sorted());
    EXPECT_EQ(keys->SortKey(), 0);
    EXPECT_EQ(keys->SortOrder(), ui::SortOrder::Ascending);
    EXPECT_EQ(keys->View(), ui::ViewMode::Report);
    EXPECT_TRUE(keys->FullRowSelect());
    ASSERT_EQ(keys->ColumnHeaders().Count(), 2);
    EXPECT_EQ(keys->ColumnHeaders().Item(1).Text(), "Key");
    // The two widths share out the list's 5535 as three quarters and one quarter: 4151.25 +
    // 1383.75.
    EXPECT_EQ(keys->ColumnHeaders().Item(1).Width(), 4151.25f);
    EXPECT_EQ(keys->ColumnHeaders().Item(2).Text(), "Value");
    EXPECT_EQ(keys->ColumnHeaders().Item(2).Width(), 1383.75f);
    EXPECT_EQ(keys->ListItems().Count(), 0);
}

TEST_F(KeywatchTest, LoadingConnectsToTheLocalServerAndShowsNothingYet) {
    load();
    ASSERT_EQ(backend.calls().size(), 1u);
    // The name hides the fixture's connect() in this test, which wants a window that has not had
    // its connect event.
    const Call& connect = backend.calls()[0];
    EXPECT_EQ(connect.board, "Dict");
    EXPECT_EQ(connect.op, "call");
    EXPECT_EQ(connect.member, "ConnectServer");
    EXPECT_EQ(connect.args, QVariantList({"127.0.0.1", 5001, 0}));
    EXPECT_EQ(caption("statusLabel"), "");
    EXPECT_EQ(caption("addressLabel"), "");
    // Keys reported before the server connected find no listener.
    change("early", "1");
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(KeywatchTest, OnConnectItListensToEveryKeyThenShowsTheConnection) {
    connect();
    // Property reads are recorded beside method calls, so one sequence shows the order of both.
    // Listening comes before the first read, which is why a failing Listen leaves the labels
    // empty. Setting an answer with dictionary.set() adds no entry.
    std::vector<QString> order;
    for (const Call& call : backend.calls())
        order.push_back(call.board + "." + call.member);
    EXPECT_EQ(order,
              (std::vector<QString>{"Dict.ConnectServer", "Listener.Listen", "Dict.IsConnected",
                                    "Dict.ServerAddress", "Dict.ServerPort"}));
    // The pattern ".*" matches any key, so the window hears of each change and removal.
    EXPECT_EQ(calls("call", "Listen")[0].args, QVariantList({"Dict", ".*"}));
    EXPECT_EQ(caption("statusLabel"), "True");
    EXPECT_EQ(caption("addressLabel"), "127.0.0.1:5001");
}

TEST_F(KeywatchTest, TheLabelsShowWhatTheDictionaryReports) {
    struct Case {
        bool connected;
        QString address;
        int port;
        const char* status;
        const char* shown;
    };
    // The status label follows IsConnected, not the mere arrival of the connect event: two rows
    // raise the event and still expect "False". Address and port are joined as they come, so an
    // empty address with port 0 gives ":0".
    const Case cases[] = {
        {true, "127.0.0.1", 5001, "True", "127.0.0.1:5001"},
        {false, "localhost", 6379, "False", "localhost:6379"},
        {false, "", 0, "False", ":0"},
    };
    // One window serves all the rows, so each later row also shows that a reconnect overwrites the
    // labels of the one before.
    load();
    for (const Case& c : cases) {
        dictionary.set("IsConnected", c.connected);
        dictionary.set("ServerAddress", c.address);
        dictionary.set("ServerPort", c.port);
        // Every connect, a later one too, runs the whole sequence again.
        dictionary.raise("OnServerConnect");
        flushEvents();
        EXPECT_EQ(caption("statusLabel"), c.status);
        EXPECT_EQ(caption("addressLabel"), c.shown);
    }
}

TEST_F(KeywatchTest, AReconnectListensAgainAndKeepsTheList) {
    connect();
    change("k", "1");
    dictionary.raise("OnServerConnect");
    flushEvents();
    const auto listens = calls("call", "Listen");
    // One Listen comes from connect(), the other from the event raised above.
    ASSERT_EQ(listens.size(), 2u);
    for (const Call& listen : listens)
        EXPECT_EQ(listen.args, (QVariantList{"Dict", ".*"}));
    change("k", "2");
    EXPECT_EQ(rows(), QStringList({"k=2"})); // one watch: no key reported twice
}

TEST_F(KeywatchTest, KeysThatDifferInCaseAreSeparateItems) {
    connect();
    change("alpha", "1");
    change("Alpha", "2");
    // Capitals come first, as in the order of character codes: 'A' is 65 and 'a' is 97.
    EXPECT_EQ(rows(), QStringList({"Alpha=2", "alpha=1"}));
    change("alpha", "3");
    EXPECT_EQ(rows(), QStringList({"Alpha=2", "alpha=3"}));
    // ALPHA matches neither listed key exactly, so this removal must leave both; the next one
    // takes out Alpha alone.
    removal("ALPHA", "");
    removal("Alpha", "2");
    EXPECT_EQ(rows(), QStringList({"alpha=3"}));
}

TEST_F(KeywatchTest, AChangeOfAListedKeyChangesOnlyItsValue) {
    connect();
    // The keys come out of order, so the item to change is at a different place in the list than
    // in the order of arrival.
    for (const char* key : {"b", "a", "c"})
        change(key, "old");
    change("b", "new");
    EXPECT_EQ(rows(), QStringList({"a=old", "b=new", "c=old"}));
}

TEST_F(KeywatchTest, ANewKeyAddsOneItemInItsPlaceByKey) {
    connect();
    for (const char* key : {"delta", "alpha", "echo"})
        change(key, "x");
    // Sorts between alpha and delta, so the item has to be inserted in the middle, not appended.
    change("charlie", "y");
    EXPECT_EQ(rows(), QStringList({"alpha=x", "charlie=y", "delta=x", "echo=x"}));
    change("zulu", "z");
    // An empty key is a key like any other, and sorts before all the rest.
    change("", "empty key");
    EXPECT_EQ(rows(),
              QStringList({"=empty key", "alpha=x", "charlie=y", "delta=x", "echo=x", "zulu=z"}));
}

TEST_F(KeywatchTest, ARemovalTakesOutThatKeyOnlyAndAnUnlistedKeyChangesNothing) {
    connect();
    for (const char* key : {"a", "b", "c"})
        change(key, "1");
    removal("b", "1");
    EXPECT_EQ(rows(), QStringList({"a=1", "c=1"}));
    // By now b is gone, so a repeated removal must be as harmless as that of a key never seen.
    removal("b", "1");
    removal("never", "");
    EXPECT_EQ(rows(), QStringList({"a=1", "c=1"}));
    // A removed key that comes back is listed again.
    change("b", "2");
    EXPECT_EQ(rows(), QStringList({"a=1", "b=2", "c=1"}));
}

TEST_F(KeywatchTest, AnEmptyValueShowsAnEmptyValueCell) {
    connect();
    change("k", "");
    EXPECT_EQ(rows(), QStringList({"k="}));
    change("k", "v");
    // Setting a value back to empty is a change, not a removal: the row stays.
    change("k", "");
    EXPECT_EQ(rows(), QStringList({"k="}));
    // Asks the Qt model as well, where row 0, column 1 is the first item's value cell.
    const QAbstractItemModel* model = list()->model();
    EXPECT_EQ(model->data(model->index(0, 1)).toString(), "");
}

// Thousands of changes and removals in random order leave the list equal to the dictionary,
// in key order.
TEST_F(KeywatchTest, TheListMirrorsTheDictionaryThroughManyUpdates) {
    connect();
    // The map stands for the server's contents. Its order is the one expected of the list, as it
    // sorts by key too.
    std::map<QString, QString> server;
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 random(11);
    for (int i = 0; i < 5000; ++i) {
        // Padded to four digits, 7 becomes "key:0007", so order by text is also order by number.
        // With 1500 possible keys in 5000 steps, many steps meet a key that is already listed.
        const QString key = QString("key:%1").arg(random() % 1500, 4, 10, QChar('0'));
        // About one step in four removes a key, which may well not be listed at that moment.
        if (random() % 4 == 0) {
            dictionary.raise("OnKeyRemoval", {key, server.count(key) ? server[key] : QString()});
            server.erase(key);
        } else {
            // The step number makes each value unique, so a row left with an older value is
            // noticed.
            const QString value = QString::number(i);
            dictionary.raise("OnKeyChange", {key, value});
            server[key] = value;
        }
        // change() would flush after each event. Raising directly lets up to 100 updates gather
        // between flushes, so several may touch the same key.
        if (i % 100 == 0)
            flushEvents();
    }
    flushEvents();
    QStringList expected;
    for (const auto& [key, value] : server)
        expected << key + "=" + value;
    EXPECT_EQ(rows(), expected);
}

TEST_F(KeywatchTest, AnErrorIsShownThenTheWindowClosesAndTheProgramEnds) {
    connect();
    window->show();
    // The window must really be on screen first; otherwise isVisible() being false later would not
    // show that the error closed it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    change("k", "1");
    // Taken before the error, so that any later request to the dictionary, such as a second
    // Listen, shows up as a higher count.
    const std::size_t callsBefore = backend.calls().size();
    dictionary.raise("OnError", {"Lost the dictionary server at 127.0.0.1:5001", -1});
    flushEvents();
    // The message is the description alone; the number that comes with it is not shown.
    EXPECT_EQ(messages, QStringList({"Lost the dictionary server at 127.0.0.1:5001"}));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(ui::programEnded());

    // Nothing runs after the end: no key update, no connect sequence, no second message.
    change("k", "2");
    change("new", "x");
    dictionary.raise("OnServerConnect");
    dictionary.raise("OnError", {"Another failure", -1});
    flushEvents();
    // The window object outlives its closing, so its list can still be read: k keeps 1 and "new"
    // was not added.
    EXPECT_EQ(rows(), QStringList({"k=1"}));
    EXPECT_EQ(backend.calls().size(), callsBefore);
    EXPECT_EQ(messages.size(), 1);
}

TEST_F(KeywatchTest, AnErrorWithAnEmptyDescriptionStillEndsTheProgram) {
    connect();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    dictionary.raise("OnError", {"", -1});
    flushEvents();
    // One message with no text, which is not the same as no message: the list holds a single empty
    // string.
    EXPECT_EQ(messages, QStringList({""}));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(ui::programEnded());
}

TEST_F(KeywatchTest, AFailingLibraryCallIsReportedAndTheProgramGoesOn) {
    // Must be set before connect(), which raises the event that leads to Listen. Unlike OnError, a
    // call that fails is reported without ending the program.
    dictionary.fail("Listen", "The listener cannot listen");
    connect();
    EXPECT_EQ(messages, QStringList({"The listener cannot listen"}));
    // The connect sequence stopped at the failure.
    EXPECT_EQ(caption("statusLabel"), "");
    // IsConnected would be the first read after Listen, so its absence shows that the sequence
    // went no further.
    EXPECT_TRUE(calls("get", "IsConnected").empty());
    // The program goes on: the next connect runs the sequence, and meets the failure, again.
    dictionary.raise("OnServerConnect");
    flushEvents();
    EXPECT_EQ(messages.size(), 2);
}

} // namespace

TEST_F(KeywatchTest, AnEndByAnErrorGivesTheProgramAFailureStatus) {
    connect();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The zero timer fires once exec() below is running. Raised before that, the error would find
    // no event loop to end, and exec() would not return its status.
    QTimer::singleShot(0, [this] { dictionary.raise("OnError", {"Server gone", -1}); });
    // Should the window never end the program, the test does, with another status.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), EXIT_FAILURE);
    EXPECT_EQ(messages, QStringList({"Server gone"}));
}

// What a person reading the list gets besides the window: row tooltips, Ctrl+C and the
// link's state on statusLabel's tooltip.
// The status tip names each part of the link that is not live, since when, and its share of
// the slots and keys; one server named twice (the link's connection and its watch) once.
TEST(KeywatchReadingAids, TheStatusTipNamesWhatIsNotLiveWithItsShare) {
    // A fixed time lets the whole text be compared, times included.
    const QDateTime since(QDate(2027, 1, 4), QTime(12, 3, 4));
    kavlet::LinkHealth health;
    health.live = false;
    health.keys = 3000;
    // Fills in what the parts have in common. A slotCount of -1 stands for a part without slots,
    // and the tip then gives its share of the keys alone.
    const auto part = [&since](const QString& name, const QString& state, int slotCount,
                               qint64 keys) {
        kavlet::LinkPart made;
        made.name = name;
        made.state = state;
        made.since = since;
        made.slotCount = slotCount;
        made.keys = keys;
        return made;
    };
    // This part holds 1000 of the 3000 keys, shown as 33 %. The next has the same name and state,
    // so the tip gives one line for both and does not add the shares up to 66 %.
    const kavlet::LinkPart master = part("127.0.0.1:7101", "retrying", 5461, 1000);
    const kavlet::LinkPart node = part("127.0.0.1:7101", "retrying", -1, 1000);
    kavlet::LinkPart cut = part("127.0.0.1:6379", "listing", -1, 0);
    // The reason ends the part's own line after a colon, while the count and cause of unfinished
    // listings make a further line.
    cut.reason = "listing the keys";
    cut.unfinishedListings = 5;
    cut.unfinishedCause = "the data connection: closed";
    health.notLive = {master, node, cut};
    // The link's own state is "Live" here, yet health.live is false, and that decides the first
    // line.
    EXPECT_EQ(keywatch::statusTipText("Live", since, health),
              "Not live: part of the list may be out of date\n"
              "Retrying 127.0.0.1:7101 since 12:03:04 (5461 of 16384 slots, 33 % of the keys, may "
              "be out of date)\n"
              "Listing 127.0.0.1:6379 since 12:03:04 (0 % of the keys, may be out of date): "
              "listing the keys\n"
              "The listing of 127.0.0.1:6379 never completes: cut short 5 times in a row, the "
              "last by the data connection: closed");
    // When the link itself is retrying, that news leads, with the full date, although health still
    // names the parts.
    EXPECT_TRUE(keywatch::statusTipText("Retrying", since, health)
                    .startsWith("Retrying since 2027-01-04 12:03:04: the connection was lost"));
    // Nothing that is not live: as ever.
    EXPECT_EQ(keywatch::statusTipText("Live", since, {}),
              "Live since 2027-01-04 12:03:04: the list follows the dictionary server");
}

// Keys the login may not read are told in a line of their own, live or not, with their
// number and the server's words.
TEST(KeywatchReadingAids, TheStatusTipTellsHowManyKeysWereLeftOutAndWhy) {
    const QDateTime since(QDate(2027, 1, 4), QTime(12, 3, 4));
    const QString refusal = "NOPERM this user has no permissions to access one of the keys used "
                            "as arguments";
    kavlet::LinkHealth health;
    health.keysLeftOut = 3;
    health.leftOutCause = refusal;
    EXPECT_EQ(keywatch::statusTipText("Live", since, health),
              "Live since 2027-01-04 12:03:04: the list follows the dictionary server\n"
              "3 keys left out of the list: this login may not read them (" +
                  refusal + ")");
    // Checks the singular as well: "1 key" and "it" in place of "3 keys" and "them".
    health.keysLeftOut = 1;
    health.live = false;
    kavlet::LinkPart listing;
    listing.name = "127.0.0.1:6379";
    listing.state = "listing";
    listing.since = since;
    // No slots or key totals are set for this part, so its brackets hold the warning without any
    // share. The line on left-out keys comes after the parts.
    health.notLive = {listing};
    EXPECT_EQ(keywatch::statusTipText("Live", since, health),
              "Not live: part of the list may be out of date\n"
              "Listing 127.0.0.1:6379 since 12:03:04 (may be out of date)\n"
              "1 key left out of the list: this login may not read it (" +
                  refusal + ")");
}

TEST(KeywatchReadingAids, ARowTipShowsTheKeyTheValueCutWithItsSizeAndWhatTheServerSaid) {
    const QString tip = keywatch::rowTipText("k", "v", kavlet::KeyDetails{"hash", 42}, true);
    EXPECT_EQ(tip, "Key: k\nValue: v\nType: hash\nTime to live: 42 s");
    // Negative times to live are codes, not seconds: -1 means that the key never expires, and -2
    // in the next check that it no longer exists.
    EXPECT_TRUE(keywatch::rowTipText("k", "v", kavlet::KeyDetails{"string", -1}, true)
                    .endsWith("Time to live: never expires"));
    EXPECT_TRUE(keywatch::rowTipText("k", "v", kavlet::KeyDetails{"", -2}, true)
                    .endsWith("The key is no longer on the server"));
    // Without details the last line depends on the flag: true means an answer is still awaited,
    // false that the link is down and none can come.
    EXPECT_TRUE(keywatch::rowTipText("k", "v", std::nullopt, true).endsWith("asking the server…"));
    EXPECT_TRUE(
        keywatch::rowTipText("k", "v", std::nullopt, false).endsWith("while the link is down"));

    // A long value is cut, with the size of all of it; a value of the limit's length is not.
    // Either is shown in lines of a readable width.
    const QString limit(keywatch::kTipValueChars, QChar(u'é'));
    // The letter é takes two bytes in UTF-8, so a size counted in characters would be caught.
    const QString whole = keywatch::rowTipText("k", limit, std::nullopt, true);
    EXPECT_TRUE(whole.contains(keywatch::wrapForTip("Value: " + limit) + "\n"));
    EXPECT_EQ(QString(whole).remove('\n').count(QChar(u'é')), keywatch::kTipValueChars);
    const QString longer = limit + "xyz";
    // The size told is that of the whole value, not of the part shown. At a limit of 400
    // characters it is 2 * 400 + 3 = 803 bytes.
    const QString cut = keywatch::rowTipText("k", longer, std::nullopt, true);
    EXPECT_TRUE(
        cut.contains(keywatch::wrapForTip("Value: " + limit + "… (" +
                                          QString::number(longer.toUtf8().size()) + " bytes)") +
                     "\n"))
        << cut.toStdString();
    EXPECT_FALSE(cut.contains("xyz"));
    // The width holds for each line of the tip, the one telling of the cut included.
    for (const QString& tip : {whole, cut})
        for (const QString& line : tip.split('\n'))
            EXPECT_LE(line.size(), keywatch::kTipLineChars) << line.toStdString();
}

TEST(KeywatchReadingAids, ATipLineLongerThanTheWidthBreaksAtItsLastBlankElseAnywhere) {
    const QString x80(keywatch::kTipLineChars, 'x');
    // A blank at which a line breaks is dropped: "Value: " and 80 letters become lines of 6 and
    // 80. It may also stand just past the width, as after 80 letters 'a', so the next line doesn't
    // begin with it. Text that already has line breaks is measured line by line.
    const struct {
        QString text;
        QString wrapped;
    } cases[] = {
        {"", ""},
        {x80, x80},
        {x80 + "yz", x80 + "\nyz"},
        {x80 + x80 + "y", x80 + "\n" + x80 + "\ny"},
        {"Value: " + x80, "Value:\n" + x80},
        {QString(40, 'a') + " " + QString(45, 'b'), QString(40, 'a') + "\n" + QString(45, 'b')},
        {QString(79, 'a') + " b", QString(79, 'a') + "\nb"},
        {QString(80, 'a') + " b", QString(80, 'a') + "\nb"},
        {"short\n" + x80 + "z", "short\n" + x80 + "\nz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keywatch::wrapForTip(c.text), c.wrapped) << c.text.toStdString();
}

TEST_F(KeywatchTest, CtrlCCopiesTheSelectedRowsAsKeyTabValueLines) {
    connect();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    change("b", "2");
    change("a", "1");
    change("c", "three");
    // Row 2 (c) is selected before row 0 (a), yet the copy has a first: lines follow the list, not
    // the order of selection.
    list()->selectionModel()->select(list()->model()->index(2, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list()->selectionModel()->select(list()->model()->index(0, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // A known text shows up a Ctrl+C that copies nothing.
    QApplication::clipboard()->setText("before");
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "a\t1\nc\tthree\n");
    // What the window shows is as before.
    EXPECT_EQ(rows(), QStringList({"a=1", "b=2", "c=three"}));
}

// As in any desktop list: Ctrl-click adds a row, Shift-click and Shift with the arrow keys a
// run of them; Ctrl+C copies them all.
TEST_F(KeywatchTest, RowsAreSelectedAsInADesktopListAndCtrlCCopiesThemAll) {
    connect();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (const char* key : {"a", "b", "c", "d", "e"})
        change(key, QString(key).toUpper());
    QWidget* viewport = list()->viewport();
    // Gives a point inside the row in the viewport's coordinates; the clicks go to the viewport,
    // as it is what receives the mouse in a Qt item view.
    const auto at = [this](int row) {
        return list()->visualRect(list()->model()->index(row, 0)).center();
    };
    // Resets the clipboard each time, so an earlier copy can't pass for a new one.
    const auto copied = [this] {
        QApplication::clipboard()->setText("before");
        QTest::keyClick(list(), Qt::Key_C, Qt::ControlModifier);
        return QApplication::clipboard()->text();
    };
    list()->setFocus();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at(0));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, at(2));
    EXPECT_EQ(copied(), "a\tA\nc\tC\n");
    // Shift-click adds the rows from the one clicked last, as Qt's lists do.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, at(4));
    EXPECT_EQ(copied(), "a\tA\nc\tC\nd\tD\ne\tE\n");
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at(1));
    // The plain click on b dropped the earlier selection and set a new start; two steps down with
    // Shift stretch it to c and d.
    QTest::keyClick(list(), Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(list(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(copied(), "b\tB\nc\tC\nd\tD\n");
    // A plain click selects its row alone again.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at(3));
    EXPECT_EQ(copied(), "d\tD\n");
    EXPECT_EQ(rows(), QStringList({"a=A", "b=B", "c=C", "d=D", "e=E"}));
}

TEST_F(KeywatchTest, TheStatusTipTellsWhetherTheLinkIsLiveOrRetrying) {
    load();
    // Reads the tip afresh at each call, as it changes with the link's state.
    const auto tip = [this] { return ctl<ui::Label>("statusLabel")->toolTip(); };
    EXPECT_TRUE(tip().startsWith("Connecting since ")) << tip().toStdString();
    dictionary.set("IsConnected", true);
    dictionary.raise("OnServerConnect");
    flushEvents();
    EXPECT_TRUE(tip().startsWith("Live since ")) << tip().toStdString();
    EXPECT_EQ(caption("statusLabel"), "True");

    // The connection goes: the labels keep what they showed, the tip says so.
    auto* dict = window->findChild<kavlet::KavletDictionary*>();
    ASSERT_NE(dict, nullptr);
    // Emitted on the window's own dictionary object. The tip is checked right after, with no
    // flush, so it has to change within the emit.
    Q_EMIT dict->connectionLost();
    EXPECT_TRUE(tip().startsWith("Retrying since ")) << tip().toStdString();
    // The label still shows the answer read at the last connect; nothing reads IsConnected when
    // the link is lost.
    EXPECT_EQ(caption("statusLabel"), "True");
    dictionary.raise("OnServerConnect");
    flushEvents();
    EXPECT_TRUE(tip().startsWith("Live since ")) << tip().toStdString();
}

TEST_F(KeywatchTest, ARowShowsItsTipWhenTheMouseRestsOnIt) {
    connect();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    change("alpha", "1");
    // Longer than the tip shows: 400 characters remain, followed by the full size of 500 bytes.
    change("beta", QString(500, 'v'));
    QWidget* viewport = list()->viewport();
    const QPoint row = list()->visualRect(list()->model()->index(1, 0)).center();
    // Sent by hand, this is the event Qt sends when the mouse rests, so the test needn't wait for
    // the delay. Row 1 is beta.
    QHelpEvent rest(QEvent::ToolTip, row, viewport->mapToGlobal(row));
    QApplication::sendEvent(viewport, &rest);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_TRUE(QToolTip::text().startsWith(
        "Key: beta\n" + keywatch::wrapForTip("Value: " + QString(400, 'v') + "… (500 bytes)") +
        "\n"))
        << QToolTip::text().toStdString();
    // As wide as a few hundred pixels, not as the screen.
    const QFontMetrics metrics(QToolTip::font());
    // Lines hold up to 80 characters; 100 average widths leave room for letters wider than the
    // average.
    for (const QString& line : QToolTip::text().split('\n'))
        EXPECT_LT(metrics.horizontalAdvance(line), 100 * metrics.averageCharWidth())
            << line.toStdString();
    // The tooltip belongs to the application, not to this window, so it is put away before the
    // next test.
    QToolTip::hideText();
}

namespace {

// The same tip for the keyboard, below the selected row, and for a screen reader as the row's
// description.
TEST_F(KeywatchTest, TheSelectedRowShowsItsTipOnShiftF1OrTheMenuKeyAndDescribesItsCells) {
    connect();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    change("alpha", "1");
    change("beta", "2");
    list()->setFocus();
    list()->setCurrentIndex(list()->model()->index(1, 0));
    // Both ways of asking must give the tip of the current row, beta, wherever the mouse is.
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_F1, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
        QToolTip::hideText();
        QTest::keyClick(list(), key, modifiers);
        EXPECT_TRUE(QToolTip::isVisible()) << key;
        EXPECT_TRUE(QToolTip::text().startsWith("Key: beta\nValue: 2\n"))
            << QToolTip::text().toStdString();
    }
    QToolTip::hideText();
    // Row 0, column 1: the value cell of alpha, which is not the current row, so the description
    // can't depend on the selection.
    QAccessibleInterface* cell =
        QAccessible::queryAccessibleInterface(list())->tableInterface()->cellAt(0, 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(QAccessible::Name), "1");
    // A value cell describes its whole row, key included, but without the line about the server
    // that the tooltip adds.
    EXPECT_EQ(cell->text(QAccessible::Description), "Key: alpha\nValue: 1");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(list())->text(QAccessible::Name), "Keys");
}

} // namespace
