#include "keywatch/Form1.h"

#include "keywatch/ReadingAids.h"

#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

#include <cstdlib>

namespace keywatch {

namespace {

// The dictionary server on this machine.
const QString ServerHost = QStringLiteral("127.0.0.1");
constexpr int ServerPort = 5001;

} // namespace

Form1::Form1()
    : Form(QStringLiteral("Kavlet Dictionary")) {
    setClientSize(5535, 4050);
    createControls();
    ui::runHandler([this] { Form_Load(); });
    new ReadingAids(lvStatus, statusLabel, Dict);
}

void Form1::createControls() {
    using ui::place;
    const QFont bold = ui::msSansSerif(9.75, true);

    Label1 = place(new ui::Label("Label1", this, "Attached:"), 0, 0, 975, 255);
    Label1->setFont(bold);
    lblStatus = place(new ui::Label("lblStatus", this, "Attached:"), 0, 0, 975, 255);
    lblStatus->setFont(bold);
    statusLabel = place(new ui::Label("statusLabel", this), 1080, 0, 855, 255);
    lvStatus = place(new ui::ListView("lvStatus", this), 0, 360, 5535, 2595);
    Label2 = place(new ui::Label("Label2", this, "Address:"), 120, 3120, 735, 255);
    addressLabel = place(new ui::Label("addressLabel", this), 840, 3120, 2655, 255);
}

void Form1::Form_Load() {
    SetUpKeyList();
    Dict = new kavlet::KavletDictionary(this);
    ui::connectHandler(Dict, &kavlet::KavletDictionary::OnServerConnect, this,
                       &Form1::Dict_OnServerConnect);
    ui::connectHandler(Dict, &kavlet::KavletDictionary::OnError, this, &Form1::Dict_OnError);
    Listener = new kavlet::KavletKeyListener(this);
    ui::connectHandler(Listener, &kavlet::KavletKeyListener::OnKeyChange, this,
                       &Form1::Listener_OnKeyChange);
    ui::connectHandler(Listener, &kavlet::KavletKeyListener::OnKeyRemoval, this,
                       &Form1::Listener_OnKeyRemoval);
    Dict->ConnectServer(ServerHost, ServerPort, 0);
}

void Form1::SetUpKeyList() {
    lvStatus->setSorted(true);
    lvStatus->setSortKey(0);
    lvStatus->setSortOrder(ui::SortOrder::Ascending);
    lvStatus->setView(ui::ViewMode::Report);
    // A picked key is highlighted together with its value.
    lvStatus->setFullRowSelect(true);
    // Worked out in single precision from the list's width as it is now.
    const float width = static_cast<float>(lvStatus->Width());
    lvStatus->ColumnHeaders().Add(1, "Key", width / 4 * 3);
    lvStatus->ColumnHeaders().Add(2, "Value", width / 4);
}

void Form1::Dict_OnServerConnect() {
    Listener->Listen(Dict, ".*");
    statusLabel->setCaption(ui::toText(Dict->IsConnected()));
    // The address is read before the port (the operands of + have no fixed order).
    const QString address = Dict->ServerAddress();
    addressLabel->setCaption(address + ":" + ui::toText(Dict->ServerPort()));
}

void Form1::Dict_OnError(const QString& Description, [[maybe_unused]] int SCODE) {
    // The program is ending: from here on nothing the dictionary or the listener reports
    // reaches the window, also while the message box waits for the user.
    Dict->disconnect(this);
    Listener->disconnect(this);
    ui::MsgBox(Description);
    close();
    ui::End(EXIT_FAILURE);
}

void Form1::Listener_OnKeyChange(const QString& Key, const QString& Value) {
    UpdateKeyList(Key, Value, true);
}

void Form1::Listener_OnKeyRemoval(const QString& Key, const QString& Value) {
    UpdateKeyList(Key, Value, false);
}

// The list holds each key once. The item found is the first whose text is exactly the key,
// the one a walk of the list in order would stop at; the list's index of item texts finds it
// without the walk, so an update costs the same with a million keys as with ten.
void Form1::UpdateKeyList(const QString& Key, const QString& Value, bool present) {
    ui::ListItems& items = lvStatus->ListItems();
    if (ui::ListItem found = items.FindItem(Key)) {
        if (present)
            found.setSubItem(1, Value);
        else
            items.Remove(found.Index());
        return;
    }
    if (present) {
        // Added at the top; the sorted list puts it in its place by key.
        ui::ListItem item = items.Add(1, Key);
        item.setSubItem(1, Value);
    }
}

} // namespace keywatch
