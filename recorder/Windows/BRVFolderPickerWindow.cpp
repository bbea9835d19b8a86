/*
 * Shows the folder picker as a frameless drop-down plus a search field laid over the button in the
 * button's own window. Widget signals and application-wide mouse and key events go to the
 * controller, which answers by calling back into the view to show, hide, reload or focus. Rows
 * arrive as plain structures, are turned into rich text and are drawn by one delegate shared in
 * kind by the tree and the list. While rows are being rebuilt, reloading_ keeps the resulting
 * selection and expansion signals from reaching the controller. The factory at the end ties a
 * controller and its window together for each picker.
 */
#include "recorder/Windows/BRVFolderPickerWindow.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>

#include "recorder/Services/SystemUrlOpener.h"
#include "recorder/Windows/BRVFolderPickerButton.h"
#include "recorder/Windows/BRVFolderPickerSearchField.h"
#include "recorder/Windows/Localized.h"

namespace brivaro {

namespace {

// The tree stores each row's key as an integer under kKeyRole; both views store the markup to draw
// under kHtmlRole. The display text stays unset.
constexpr int kKeyRole = Qt::UserRole;
constexpr int kHtmlRole = Qt::UserRole + 1;
constexpr int kSearchRowHeight = 20;

// Escaping keeps a name such as "R&D <old>" literal once it is placed inside markup.
QString escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

// A row as rich text: the match in bold, the parent's name in italics.
QString html(const FolderPickerRow& row) {
    const std::string& text = row.text;
    QString out;
    // The range counts bytes of the string and is used only if it ends inside it. For "Design
    // Notes" with start 7 and length 5, 7 + 5 = 12 fits the 12 bytes and gives "Design
    // <b>Notes</b>"; with length 6 the row is drawn without bold.
    if (row.boldLength > 0 && row.boldStart + row.boldLength <= text.size()) {
        out = escaped(text.substr(0, row.boldStart)) + "<b>" + escaped(text.substr(row.boldStart, row.boldLength)) +
              "</b>" + escaped(text.substr(row.boldStart + row.boldLength));
    } else {
        out = escaped(text);
    }
    if (!row.suffix.empty()) out += "<i>" + escaped(row.suffix) + "</i>";
    if (row.kind == FolderPickerRowKind::NoResults) out = "<i>" + out + "</i>";
    if (row.kind == FolderPickerRowKind::SectionHeader) out = "<b>" + out + "</b>";
    return out;
}

// A row that can't be selected stays enabled, so paint() gives it the normal text colour; a
// private folder loses every flag and gets the disabled one.
Qt::ItemFlags flags(const FolderPickerRow& row) {
    if (row.kind == FolderPickerRowKind::PrivateFolder) return Qt::NoItemFlags;  // dimmed
    return row.selectable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled;
}

// Draws a row's rich text in place of its plain text.
class RichTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        // With the text emptied, the style draws just the background, selection and other
        // decoration, and the document below supplies the words.
        item.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        QTextDocument document;
        document.setDefaultFont(item.font);
        document.setHtml(index.data(kHtmlRole).toString());
        QAbstractTextDocumentLayout::PaintContext context;
        const bool enabled = item.state & QStyle::State_Enabled;
        const bool selected = item.state & QStyle::State_Selected;
        // The document doesn't know the item's state, so its text colour is picked here from the
        // enabled and selected flags; otherwise a selected row would keep its ordinary text colour
        // on the highlight.
        context.palette.setColor(QPalette::Text,
                                 item.palette.color(enabled ? QPalette::Normal : QPalette::Disabled,
                                                    selected ? QPalette::HighlightedText : QPalette::Text));
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
        painter->save();
        // Centres the document vertically: a text area 24 high and a document 18 high give an
        // offset of 3.
        painter->translate(text.left(), text.top() + (text.height() - document.size().height()) / 2);
        document.documentLayout()->draw(painter, context);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Tree rows get at least the height that search rows are given explicitly, so 16 becomes
        // 20 and 26 stays 26.
        size.setHeight(std::max(size.height(), kSearchRowHeight));
        return size;
    }
};

// The loading row: a text, possibly empty, and a busy indicator.
QWidget* progressRow(const std::string& text) {
    // Made without a parent: the caller hands it to setItemWidget(), and the view then owns it.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(2, 0, 2, 0);
    if (!text.empty()) layout->addWidget(new QLabel(QString::fromStdString(text)));
    auto* indicator = new QProgressBar;
    indicator->setObjectName("progressIndicator");
    // An equal minimum and maximum of 0 makes the bar show activity without a percentage.
    indicator->setRange(0, 0);
    indicator->setMaximumHeight(10);
    indicator->setTextVisible(false);
    layout->addWidget(indicator);
    return row;
}

// Return and the keypad's Enter count as one key. Keys without a case, letters among them, become
// Other, so the controller still hears of them.
FolderPickerKey pickerKey(int key) {
    switch (key) {
    case Qt::Key_Escape: return FolderPickerKey::Escape;
    case Qt::Key_Tab: return FolderPickerKey::Tab;
    case Qt::Key_Up: return FolderPickerKey::Up;
    case Qt::Key_Down: return FolderPickerKey::Down;
    case Qt::Key_Left: return FolderPickerKey::Left;
    case Qt::Key_Right: return FolderPickerKey::Right;
    case Qt::Key_Return:
    case Qt::Key_Enter: return FolderPickerKey::Return;
    default: return FolderPickerKey::Other;
    }
}

// The picker and its drop-down, gone together; the controller goes first so
// that it dismisses while its view is still there.
class WindowedFolderPicker : public FolderPicker {
public:
    // The window needs the controller at construction and the controller needs the window as its
    // view, so the link back is set last. Nothing is shown until presentView().
    WindowedFolderPicker(BRVFolderPickerButton& button, BRVFolderPickerController::Environment environment,
                         BRVFolderPickerOwner& owner, bool offlineRecordingOptionEnabled)
        : controller_(std::make_unique<BRVFolderPickerController>(std::move(environment), owner,
                                                                  offlineRecordingOptionEnabled)) {
        window_ = std::make_unique<BRVFolderPickerWindow>(button, *controller_);
        controller_->setView(window_.get());
    }
    // Members are destroyed in reverse order of declaration, which would take the window first;
    // the explicit resets turn that round.
    ~WindowedFolderPicker() override {
        controller_.reset();
        window_.reset();
    }
    void presentView() override { controller_->presentView(); }
    void dismissView() override { controller_->dismissView(); }

private:
    std::unique_ptr<BRVFolderPickerController> controller_;
    std::unique_ptr<BRVFolderPickerWindow> window_;
};

}  // namespace

// The search field is a child of the button's window, not of this one, because it has to lie over
// the button. The signal handlers use the controller through a plain pointer, so it must be alive
// whenever they run.
BRVFolderPickerWindow::BRVFolderPickerWindow(BRVFolderPickerButton& button, BRVFolderPickerController& controller)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint),
      button_(&button),
      controller_(&controller),
      searchField_(new BRVFolderPickerSearchField(button.window())),
      faces_(new QStackedWidget(this)),
      browseOutline_(new QTreeWidget(faces_)),
      searchList_(new QListWidget(faces_)),
      offlineRecordingButton_(new QPushButton(localized("Offline Recording"), this)),
      refreshListButton_(new QPushButton(localized("Refresh List"), this)),
      createNewFolderLink_(new QLabel(this)) {
    setObjectName("folderPickerWindow");
    setWindowTitle(localized("Folders"));
    setFocusPolicy(Qt::StrongFocus);
    resize(320, 340);
    browseOutline_->setObjectName("browseOutlineView");
    browseOutline_->setHeaderHidden(true);
    browseOutline_->setItemDelegate(new RichTextDelegate(browseOutline_));
    searchList_->setObjectName("searchTableView");
    searchList_->setItemDelegate(new RichTextDelegate(searchList_));
    offlineRecordingButton_->setObjectName("offlineRecordingButton");
    refreshListButton_->setObjectName("refreshListButton");
    createNewFolderLink_->setObjectName("createNewFolderLink");
    createNewFolderLink_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    faces_->addWidget(browseOutline_);
    faces_->addWidget(searchList_);
    searchField_->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(offlineRecordingButton_);
    buttons->addWidget(refreshListButton_);
    buttons->addStretch();
    buttons->addWidget(createNewFolderLink_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(faces_);
    layout->addLayout(buttons);

    connect(searchField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { controller_->searchTextChanged(text.toStdString()); });
    connect(offlineRecordingButton_, &QPushButton::clicked, this, [this] { controller_->selectOfflineRecording(); });
    connect(refreshListButton_, &QPushButton::clicked, this, [this] { controller_->refresh(); });
    connect(createNewFolderLink_, &QLabel::linkActivated, this, [this] { controller_->createNewFolder(); });
    // Turns a row back into the controller's key; no row gives a null key, which is how an emptied
    // selection is reported.
    const auto key = [](QTreeWidgetItem* item) {
        return item ? reinterpret_cast<const void*>(item->data(0, kKeyRole).value<quintptr>()) : nullptr;
    };
    // Rebuilding the tree expands and selects rows by itself. Without the reloading_ test the
    // controller would take that for the user's doing; clicks need no such test.
    connect(browseOutline_, &QTreeWidget::itemExpanded, this, [this, key](QTreeWidgetItem* item) {
        if (!reloading_) controller_->browseRowWillExpand(key(item));
    });
    connect(browseOutline_, &QTreeWidget::itemSelectionChanged, this, [this, key] {
        if (!reloading_) controller_->browseSelectionChanged(key(browseOutline_->selectedItems().value(0)));
    });
    connect(browseOutline_, &QTreeWidget::itemClicked, this,
            [this, key](QTreeWidgetItem* item) { controller_->browseRowClicked(key(item)); });
    // The list reports -1 when no row is current, which becomes nullopt; converted directly to an
    // unsigned index it would be a huge number.
    connect(searchList_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!reloading_) controller_->searchSelectionChanged(row >= 0 ? std::optional<std::size_t>(row) : std::nullopt);
    });
    connect(searchList_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { controller_->searchRowClicked(std::size_t(searchList_->row(item))); });
}

BRVFolderPickerWindow::~BRVFolderPickerWindow() {
    // Takes the event filter and the application connection away before the widgets go. The search
    // field has another parent, so it is deleted here rather than along with this window's
    // children.
    hidePicker();
    delete searchField_;
}

// The button is given in its window's coordinates and the window's origin in screen coordinates. A
// button at (20, 60) in a window whose origin is (300, 200) is therefore at (320, 260) on the
// screen. Without a screen, input.screen keeps its initial value.
FolderPickerPlacementInput BRVFolderPickerWindow::placementInput() const {
    FolderPickerPlacementInput input;
    const QWidget* window = button_->window();
    const QPoint inWindow = button_->mapTo(window, QPoint(0, 0));
    input.button = {inWindow.x(), inWindow.y(), button_->width(), button_->height()};
    const QPoint origin = window->mapToGlobal(QPoint(0, 0));
    input.windowX = origin.x();
    input.windowY = origin.y();
    input.dropDownWidth = width();
    input.dropDownHeight = height();
    if (const QScreen* screen = window->screen()) {
        const QRect frame = screen->geometry();
        input.screen = {frame.x(), frame.y(), frame.width(), frame.height()};
    }
    return input;
}

void BRVFolderPickerWindow::showPicker(const FolderPickerPlacement& placement) {
    const FolderPickerRect& field = placement.searchField;
    // The field's rectangle is relative to the button's window, while the drop-down's below is in
    // screen coordinates. The field sits slightly inside its rectangle: a height of 28 gives 23,
    // and one of 12 gives the minimum of 10.
    searchField_->setGeometry(field.x, field.y + 2, field.width, std::max(field.height - 5, 10));
    searchField_->show();
    searchField_->raise();
    const FolderPickerRect& drop = placement.dropDown;
    setGeometry(drop.x, drop.y, drop.width, drop.height);
    show();
    raise();
    // showPicker() may be called again while the picker is up, for instance to move it. Connecting
    // a second time would report each loss of activation twice.
    if (!watching_) {
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive) controller_->applicationResignedActive();
        });
        watching_ = true;
    }
}

void BRVFolderPickerWindow::hidePicker() {
    // Can be called repeatedly, and before the picker was ever shown: watching_ tells whether
    // there is anything to undo.
    if (watching_) {
        qApp->removeEventFilter(this);
        disconnect(qApp, &QGuiApplication::applicationStateChanged, this, nullptr);
        watching_ = false;
    }
    if (searchField_) searchField_->hide();
    hide();
}

void BRVFolderPickerWindow::showFace(FolderPickerFace face) {
    faces_->setCurrentWidget(face == FolderPickerFace::Browse ? static_cast<QWidget*>(browseOutline_) : searchList_);
}

void BRVFolderPickerWindow::showOfflineRecordingOption(bool shown) { offlineRecordingButton_->setVisible(shown); }

void BRVFolderPickerWindow::showCreateFolderLink(const std::optional<std::string>& text) {
    createNewFolderLink_->setVisible(text.has_value());
    // The link's target is only a placeholder, since the handler ignores it and calls
    // createNewFolder(). With no text the label is hidden and keeps its old content.
    if (text) createNewFolderLink_->setText("<a href=\"create\">" + escaped(*text) + "</a>");
}

void BRVFolderPickerWindow::reloadBrowseItems(const std::vector<FolderPickerItem>& sections) {
    // clear() deletes the rows, so the open and selected ones are remembered by key rather than by
    // item. A folder stays open or selected across a reload only if it comes back with the same
    // key. For the selection, 0 stands for none.
    std::set<quintptr> expanded;
    for (QTreeWidgetItemIterator it(browseOutline_); *it; ++it)
        if ((*it)->isExpanded()) expanded.insert((*it)->data(0, kKeyRole).value<quintptr>());
    QTreeWidgetItem* current = browseOutline_->currentItem();
    const quintptr selected = current && current->isSelected() ? current->data(0, kKeyRole).value<quintptr>() : 0;
    // Stays set until the old state is restored, since clearing, expanding and selecting all emit
    // signals.
    reloading_ = true;
    browseOutline_->clear();
    for (const FolderPickerItem& section : sections) addBrowseItem(section, nullptr, expanded, selected);
    reloading_ = false;
}

QTreeWidgetItem* BRVFolderPickerWindow::addBrowseItem(const FolderPickerItem& item, QTreeWidgetItem* parent,
                                                      const std::set<quintptr>& expanded, quintptr selected) {
    // The row joins the tree at construction; the item widget, expansion and current item set
    // below all need it there.
    auto* row = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(browseOutline_);
    const quintptr key = reinterpret_cast<quintptr>(item.key);
    row->setData(0, kKeyRole, QVariant::fromValue(key));
    row->setData(0, kHtmlRole, html(item.row));
    row->setFlags(flags(item.row));
    // A folder with showsDisclosure gets its arrow even without children, so that the user can
    // expand it and the controller hears of it through browseRowWillExpand().
    row->setChildIndicatorPolicy(item.showsDisclosure ? QTreeWidgetItem::ShowIndicator
                                                      : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    if (item.row.kind == FolderPickerRowKind::Progress) browseOutline_->setItemWidget(row, 0, progressRow({}));
    for (const FolderPickerItem& child : item.children) addBrowseItem(child, row, expanded, selected);
    // Groups are opened on every reload, even if the user had closed them; other rows only if they
    // were open before. Children are added first, so the row has its content when it opens.
    if (item.isGroup || expanded.count(key)) row->setExpanded(true);
    if (selected && key == selected) browseOutline_->setCurrentItem(row);
    return row;
}

void BRVFolderPickerWindow::reloadSearchRows(const std::vector<FolderPickerRow>& rows) {
    // The selection is kept by position, not by content: row 2 stays current if three or more rows
    // come back, whatever they now hold, and is dropped if only two do.
    const int current = searchList_->currentRow();
    reloading_ = true;
    searchList_->clear();
    for (const FolderPickerRow& row : rows) {
        auto* item = new QListWidgetItem(searchList_);
        // A progress row has no markup, so the delegate paints no text beneath the widget that
        // shows the label and indicator.
        item->setData(kHtmlRole, row.kind == FolderPickerRowKind::Progress ? QString() : html(row));
        item->setFlags(flags(row));
        item->setSizeHint(QSize(0, kSearchRowHeight));
        if (row.kind == FolderPickerRowKind::Progress) searchList_->setItemWidget(item, progressRow(row.text));
    }
    if (current >= 0 && current < searchList_->count()) searchList_->setCurrentRow(current);
    reloading_ = false;
}

void BRVFolderPickerWindow::deselectAll() {
    // Not covered by reloading_, so clearing a selected tree row reaches the controller as a null
    // key.
    browseOutline_->clearSelection();
    searchList_->clearSelection();
}

void BRVFolderPickerWindow::focusSearchField() {
    // The field lives in the button's window, which has to become active before the field can
    // receive typing.
    searchField_->window()->activateWindow();
    searchField_->setFocus(Qt::OtherFocusReason);
}

void BRVFolderPickerWindow::focusDropDown() {
    activateWindow();
    raise();
    // Focus already inside the drop-down, say on the refresh button, is left alone; otherwise it
    // goes to whichever of the tree and the list is showing.
    if (!isAncestorOf(QApplication::focusWidget())) faces_->currentWidget()->setFocus(Qt::OtherFocusReason);
}

FolderPickerFocus BRVFolderPickerWindow::focus() const {
    const QWidget* focused = QApplication::focusWidget();
    if (focused && focused == searchField_) return FolderPickerFocus::SearchField;
    // Must come before the next test, which would also match this button as a child of the
    // drop-down.
    if (focused && focused == refreshListButton_) return FolderPickerFocus::RefreshButton;
    if (focused && isAncestorOf(focused)) return FolderPickerFocus::OtherInDropDown;
    return FolderPickerFocus::Elsewhere;
}

bool BRVFolderPickerWindow::eventFilter(QObject* watched, QEvent* event) {
    // Events reach a window first and its widgets after; the widgets' turn is the one that counts.
    if (!watched->isWidgetType()) return false;
    // The filter sits on the application, so presses in its other windows come through here too
    // and count as Elsewhere. The controller's answer is inverted: false from mouseDown() means
    // the press is swallowed.
    auto* target = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::MouseButtonPress) {
        FolderPickerClickPlace place = FolderPickerClickPlace::Elsewhere;
        if (target->window() == this)
            place = FolderPickerClickPlace::DropDown;
        else if (target == searchField_ || searchField_->isAncestorOf(target))
            place = FolderPickerClickPlace::SearchField;
        return !controller_->mouseDown(place);
    }
    if (event->type() == QEvent::KeyPress) return handleKey(target, static_cast<QKeyEvent*>(event));
    return false;
}

// The controller is asked in two steps: keyDown() for a key at any focused widget, where false
// swallows it, then searchFieldCommand() only if the search field has the focus. Returning false
// lets the key go on to its widget.
bool BRVFolderPickerWindow::handleKey(QWidget* target, QKeyEvent* event) {
    // A key no widget took goes on to the parents: ask once, at the widget it was meant for.
    if (target != QApplication::focusWidget()) return false;
    const FolderPickerKey key = pickerKey(event->key());
    if (!controller_->keyDown(key)) return true;
    if (target != searchField_) return false;
    switch (controller_->searchFieldCommand(key)) {
    case FolderPickerKeyAnswer::NotHandled: return false;
    case FolderPickerKeyAnswer::Handled: return true;
    case FolderPickerKeyAnswer::HandToList: break;
    }
    // The list gets a copy of the key while the focus stays in the search field, so the user can
    // go on typing. The copied press passes through this filter as well, but its target isn't the
    // focus widget, so it goes straight to the list instead of being asked about again.
    QWidget* list = faces_->currentWidget();
    QKeyEvent press(QEvent::KeyPress, event->key(), event->modifiers());
    QKeyEvent release(QEvent::KeyRelease, event->key(), event->modifiers());
    QApplication::sendEvent(list, &press);
    QApplication::sendEvent(list, &release);
    return true;
}

// The returned factory keeps its own copy of the environment, with the system's opener filled in
// if none was given, and copies it for each picker. The button is held by reference, so it must
// outlive the factory and the pickers made by it.
FolderPickerFactory folderPickerFactoryForButton(BRVFolderPickerButton& button,
                                                 BRVFolderPickerController::Environment environment) {
    if (!environment.openUrl) environment.openUrl = SystemUrlOpener::open;
    return [&button, environment](BRVFolderPickerOwner& owner, bool offlineRecordingOptionEnabled) {
        return std::unique_ptr<FolderPicker>(
            std::make_unique<WindowedFolderPicker>(button, environment, owner, offlineRecordingOptionEnabled));
    };
}

}  // namespace brivaro
