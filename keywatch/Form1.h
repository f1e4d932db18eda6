#pragma once

#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"
#include "toolkit/Form.h"
#include "toolkit/ListView.h"
#include "toolkit/Widgets.h"

namespace keywatch {

// The dictionary viewer: mirrors every key of the local dictionary server, with its value,
// in a list sorted by key, and ends when the dictionary reports an error.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

private:
    void createControls();
    void Form_Load();
    void SetUpKeyList();
    void UpdateKeyList(const QString& Key, const QString& Value, bool present);

    void Dict_OnServerConnect();
    void Dict_OnError(const QString& Description, int SCODE);
    void Listener_OnKeyChange(const QString& Key, const QString& Value);
    void Listener_OnKeyRemoval(const QString& Key, const QString& Value);

    kavlet::KavletDictionary* Dict = nullptr;
    kavlet::KavletKeyListener* Listener = nullptr;

    ui::Label* Label1 = nullptr;
    ui::Label* lblStatus = nullptr;
    ui::Label* statusLabel = nullptr;
    ui::ListView* lvStatus = nullptr;
    ui::Label* Label2 = nullptr;
    ui::Label* addressLabel = nullptr;
};

} // namespace keywatch
