// The folder picker's real widgets on the program's own X server, over the
// folders model signed in to devserver. The chooser is a small stand-in that
// shows the chosen folder on the button, as the session chooser does. A
// picture of the open picker is kept in the build's screenshots folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QWindow>

#include <filesystem>

#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"
#include "recorder/Windows/BRVFolderPickerButton.h"
#include "recorder/Windows/BRVFolderPickerSearchField.h"
#include "recorder/Windows/BRVFolderPickerWindow.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SignedInSite.h"
#include "tests/support/WidgetInput.h"
#include "tests/support/XvfbTestDisplay.h"

using namespace brivaro;

namespace {

using brv::test::click;
using brv::test::typeText;

// Chooses like the session chooser: the button shows the folder, the picker goes.
struct ButtonOwner : BRVFolderPickerOwner {
    BRVFolderPickerButton* button = nullptr;
    std::shared_ptr<BRVFoldersModel> model;
    // Set means open, null means closed; the test reads this pointer to tell which.
    std::unique_ptr<FolderPicker> picker;
    // Records each choice in order; an entry without a value stands for offline recording.
    std::vector<std::optional<std::string>> chosen;
    // Never set here, so the picker starts with no session group selected.
    std::optional<SimpleSessionGroup> selected;

    // Stands in for the session chooser's answer to a choice: it notes the id, closes the picker
    // and then updates the button. No id means offline recording.
    void folderPickerDidSelectFolderWithID(const std::optional<std::string>& folderId) override {
        chosen.push_back(folderId);
        picker.reset();
        if (!folderId) return button->showOfflineRecording();
        // The callback brings only an id, so the name comes from the model's latest search
        // results. A search must therefore have produced results before a folder is chosen.
        // Entries that are not folders are passed over, a folder without a name gives an empty
        // text, and an id that is not among the results leaves the button as it was.
        for (const auto& result : *model->searchResults()) {
            const auto* folder = std::get_if<BRVFolder>(&result);
            if (folder && folder->ID == folderId) button->showFolderWithName(folder->name.value_or(""));
        }
    }
    void folderPickerDidCancel() override { picker.reset(); }
    const std::optional<SimpleSessionGroup>& selectedSessionGroup() const override { return selected; }
};

// Reads the row's markup from column 0 under the role UserRole + 1; the search list below is read
// through the same role.
QString rowHtml(const QTreeWidgetItem* item) { return item->data(0, Qt::UserRole + 1).toString(); }

}  // namespace

TEST(FolderPickerWindowTest, OpensOnTheTopLevelFiltersAsTypedAndTheChoiceShowsOnTheButton) {
    if (!brv::test::xvfbUnavailableReason().empty()) GTEST_SKIP() << brv::test::xvfbUnavailableReason();
    brv::test::SignedInSite site{DEVSERVER_FIXTURE};
    ASSERT_NO_FATAL_FAILURE(site.start());
    // A skip inside start() only leaves that helper, and ASSERT_NO_FATAL_FAILURE does not react to
    // skips, so the test has to return by itself.
    if (IsSkipped()) return;
    site.signIn();
    // The lambda refers to site, which is declared first and so outlives the local model.
    auto model =
        BRVFoldersModel::create(site.controller, [&](const std::string& server) { return site.foldersClient(server); });

    QWidget window;
    window.setWindowTitle("Brivaro Recorder");
    window.resize(640, 480);
    auto* button = new BRVFolderPickerButton(&window);
    button->setGeometry(20, 20, 260, 26);
    button->showOfflineRecording();
    window.show();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return window.windowHandle()->isExposed(); }));

    // Time stands still until advance() is called, so the search delay does not depend on how fast
    // the machine is.
    brv::ManualClock clock;
    BRVFolderPickerController::Environment environment;
    environment.model = model;
    environment.loginController = site.controller;
    environment.clock = &clock;
    environment.openUrl = [](const std::string&) { return false; };
    const FolderPickerFactory factory = folderPickerFactoryForButton(*button, environment);
    ButtonOwner owner;
    owner.button = button;
    owner.model = model;
    // The button works as a toggle: a click while the picker is open closes it. The picker is
    // stored in owner before it is presented, so a callback during presentation would already find
    // it there.
    QObject::connect(button, &QAbstractButton::clicked, [&] {
        if (owner.picker) return owner.picker.reset();
        owner.picker = factory(owner, true);
        owner.picker->presentView();
    });

    click(button, button->rect().center());
    EXPECT_FALSE(owner.picker) << "opened inside the press";
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return owner.picker != nullptr; }));
    // Any top-level widget serves as a start value; the loop replaces it with the picker's window,
    // and the name check after it fails if there was none.
    auto* dropDown = qobject_cast<QWidget*>(QApplication::topLevelWidgets().first());
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "folderPickerWindow") dropDown = top;
    ASSERT_EQ(dropDown->objectName(), "folderPickerWindow");
    EXPECT_TRUE(dropDown->isVisible());
    // The button's geometry is relative to window, hence window.mapToGlobal. Its bottom row is 20
    // + 26 - 1 = 45, so the drop-down must start more than 35 pixels below the top of the window's
    // contents.
    EXPECT_GT(dropDown->y(), window.mapToGlobal(button->geometry().bottomLeft()).y() - 10) << "under the button";
    auto* outline = dropDown->findChild<QTreeWidget*>("browseOutlineView");
    ASSERT_TRUE(outline);
    // Every page of the top level, private folders dimmed.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        // Exact counts make the wait last until all rows have arrived: with 33 children the valid
        // indexes are 0 to 32, and the checks below read both 1 and 32.
        return outline->topLevelItemCount() == 2 && outline->topLevelItem(0)->childCount() == 3 &&
               outline->topLevelItem(1)->childCount() == 33;
    }));
    const QTreeWidgetItem* allFolders = outline->topLevelItem(1);
    EXPECT_EQ(rowHtml(allFolders->child(1)), "Course 01");
    EXPECT_EQ(rowHtml(allFolders->child(32)), "Lectures");
    EXPECT_FALSE(allFolders->child(0)->flags() & Qt::ItemIsEnabled) << rowHtml(allFolders->child(0)).toStdString();
    brv::test::processEvents();

    std::filesystem::create_directories(SCREENSHOT_DIR);
    const QString shot = QString(SCREENSHOT_DIR) + "/folder-picker.png";
    // Window id 0 means the whole screen, so the picture holds the main window and the drop-down
    // together.
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_TRUE(image.save(shot, "PNG"));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    // Every fourth pixel in both directions is sampled; a blank screen would give a single colour.
    EXPECT_GT(colours.size(), 3);

    // The search waits for the clock; then the list shows both pages of matches.
    QPointer<BRVFolderPickerSearchField> field =
        window.findChild<BRVFolderPickerSearchField*>("folderPickerSearchField");
    // The field is looked up in window, not in the drop-down. Being a QPointer, it turns null when
    // the widget is deleted, which the check near the end relies on.
    ASSERT_TRUE(field && field->isVisible());
    typeText(field, "Cour");
    auto* faces = dropDown->findChild<QStackedWidget*>();
    auto* list = dropDown->findChild<QListWidget*>("searchTableView");
    // Typing switches to the search list at once, while it is still empty.
    EXPECT_EQ(faces->currentWidget(), list);
    brv::test::processEvents();
    EXPECT_EQ(list->count(), 0) << "searched before the delay";
    clock.advance(BRVFolderPickerController::kSearchDelay);
    // Thirty rows are not enough by themselves: the last one, index 29, must also have no widget
    // set on it.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return list->count() == 30 && !list->itemWidget(list->item(29)); }));
    EXPECT_EQ(list->item(2)->data(Qt::UserRole + 1).toString(), "<b>Cour</b>se 03");

    // visualItemRect() answers in viewport coordinates, so the click goes to the viewport and not
    // to the list.
    const QRect row = list->visualItemRect(list->item(2));
    click(list->viewport(), row.center());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !owner.chosen.empty(); }));
    EXPECT_EQ(owner.chosen[0], std::optional<std::string>("f01de700-0000-4000-8000-000000000103"));
    // The plain name from the model, without the bold markup of the row that was clicked.
    EXPECT_EQ(button->text(), "Course 03");
    EXPECT_FALSE(owner.picker);
    EXPECT_FALSE(field) << "the search field goes with the picker";
    brv::test::processEvents();
}
