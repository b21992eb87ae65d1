/*
 * Builds the country list page as a three-column tree of group title rows and country rows, each
 * country row with its flag icon, its name as an HTML span and the load text of its best server.
 * fillUp asks the controller for data, and showServerData clears and refills the tree.
 * fetchMissingFlags then asks the controller for each flag not in the data and draws it into the
 * matching rows when it arrives. A picked country row hands its code to the controller, and
 * selectionBusy drops picks and back requests while a controller call is still running.
 */
#include "server_selection_widget.h"

#include "controllers/server_selection_controller.h"
#include "log_categories.h"
#include "ui_server_selection_widget.h"
#include "vpn_point_item_delegate.h"

#include <QApplication>
#include <QDebug>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QStyle>

namespace Gui {

namespace {
// The canvas of each country row's icon, also given to the tree as its icon size.
constexpr int ICON_WIDTH = 72;
constexpr int ICON_HEIGHT = 35;
constexpr int FLAG_WIDTH = 32;
constexpr int FLAG_HEIGHT = 22;
// The frame's top-left on that canvas. The frame is FLAG_WIDTH + 4 by FLAG_HEIGHT + 2, that is 36
// by 24 from x 32, so it ends at x 68 inside the 72-wide canvas.
constexpr int FLAG_FRAME_X = 32;
constexpr int FLAG_FRAME_Y = 6;
constexpr int PERCENTAGE_MARGIN = 10;
constexpr int FIRST_COLUMN_WIDTH = 87;
constexpr int TREE_INDENTATION = 10;
constexpr int TREE_FONT_POINT_SIZE = 13;
// Marks country rows. Group title rows keep the default item type, which is how selection and flag
// fetching tell the two kinds apart.
constexpr int COUNTRY_ROW_TYPE = 1;
// The country whose flag a row shows, set on every country row.
constexpr int FLAG_CODE_ROLE = Qt::UserRole + 1;
const char* const semiboldFontWeight = "500";
const char* const FLAG_FRAME_COLOR = "#A4ADC2";
const char* const GROUP_ROW_BACKGROUND = "#FFFFFF";

// The flag in a one-pixel frame on a transparent canvas the size of the row icon.
QPixmap flagIcon(const QImage& flag)
{
    QPixmap canvas(ICON_WIDTH, ICON_HEIGHT);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.fillRect(FLAG_FRAME_X, FLAG_FRAME_Y, FLAG_WIDTH + 4, FLAG_HEIGHT + 2,
                     QColor(QString::fromLatin1(FLAG_FRAME_COLOR)));
    // A flag that could not be had leaves the frame empty.
    if (!flag.isNull())
        painter.drawPixmap(QRect(FLAG_FRAME_X + 1, FLAG_FRAME_Y + 1, FLAG_WIDTH + 2, FLAG_HEIGHT),
                           QPixmap::fromImage(flag));
    return canvas;
}
} // namespace

ServerSelectionWidget::ServerSelectionWidget(korvane::VpnManager& vpnManager,
                                             ServerSelectionController& controller, QWidget* parent)
    : AbstractContentPage(parent), ui(std::make_unique<Ui::ServerSelectionWidget>()),
      vpnManager(vpnManager), controller(controller)
{
    ui->setupUi(this);
    ui->topBackgroundWidget->setColor(Qt::white);
    setStyleSheet(QStringLiteral("QLabel { font-family: Montserrat;}"));
    adjustTree(ui->treeServers);
}

ServerSelectionWidget::~ServerSelectionWidget() = default;

void ServerSelectionWidget::fillUp()
{
    showServerData(ui->treeServers, controller.receiveServers());
}

void ServerSelectionWidget::reTranslateUI()
{
    ui->retranslateUi(this);
}

// Measures a sample load text in the percentage font and adds 20 pixels. The tree's third column
// is set to this width.
int ServerSelectionWidget::thirdColumnWidth()
{
    return QFontMetrics(percentageFont()).horizontalAdvance(QStringLiteral("88%")) + 20;
}

QFont ServerSelectionWidget::percentageFont()
{
    QFont result(font());
    result.setPointSize(7);
    result.setFamily(QStringLiteral("Montserrat"));
    result.setWeight(QFont::Black);
    return result;
}

int ServerSelectionWidget::percentageMargin()
{
    return PERCENTAGE_MARGIN;
}

int ServerSelectionWidget::firstColumnWidth()
{
    return FIRST_COLUMN_WIDTH;
}

QString ServerSelectionWidget::countryCodeByTreeItem(const QTreeWidgetItem* item)
{
    // Qt::UserRole is set only when the controller found a best server, so any other row gives an
    // empty string.
    return item->data(0, Qt::UserRole).toString();
}

bool ServerSelectionWidget::thereIsAnyServer(const QVector<CountryPresentationData>& countries)
{
    return std::any_of(countries.cbegin(), countries.cend(),
                       [](const CountryPresentationData& c) { return !c.servers.isEmpty(); });
}

void ServerSelectionWidget::resizeEvent(QResizeEvent* event)
{
    AbstractContentPage::resizeEvent(event);
    // The name column takes whatever width is left, so it is recomputed on every resize.
    adjustComnsWidth();
}

void ServerSelectionWidget::adjustTree(QTreeWidget* tree)
{
    auto* delegate = new VpnPointItemDelegate(tree, this);
    QFont treeFont(tree->font());
    treeFont.setPointSize(TREE_FONT_POINT_SIZE);
    tree->setFont(treeFont);
    tree->setColumnCount(3);
    tree->setHeaderHidden(true);
    tree->setItemDelegate(delegate);
    tree->setIndentation(TREE_INDENTATION);
    tree->setColumnWidth(0, firstColumnWidth());
    tree->setColumnWidth(2, thirdColumnWidth());
    tree->setIconSize(QSize(ICON_WIDTH, ICON_HEIGHT));
    tree->setStyleSheet(QStringLiteral("QTreeWidget { border: transparent;background: #F1F4FB;}"));
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->horizontalScrollBar()->setEnabled(false);
    tree->update();
}

void ServerSelectionWidget::adjustComnsWidth()
{
    // Example: a tree 400 wide, a scroll bar extent of 16 and a third column of 40 give 400 - 87 -
    // 40 - 24 - 30 = 219 for the name column.
    const double scrollBarExtent = QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const double width = ui->treeServers->width() - firstColumnWidth() - thirdColumnWidth() -
                         1.5 * scrollBarExtent - 30;
    ui->treeServers->setColumnWidth(1, static_cast<int>(width));
}

void ServerSelectionWidget::showServerData(QTreeWidget* tree, const ServersPresentationData& data)
{
    // Deletes the old rows. A flag that arrives later finds the new rows by their code, not by the
    // old items.
    tree->clear();
    // A group gets its title only when at least one of its countries has a server, matching
    // addServerToTree, which skips countries without servers.
    if (thereIsAnyServer(data.recommended)) {
        addGroupTitle(tree, tr("label.recommended_servers"), 10, QStringLiteral(" "));
        addServerToTree(tree, data.recommended);
    }
    if (thereIsAnyServer(data.all)) {
        addGroupTitle(tree, tr("label.all_servers"), 8, QString());
        addServerToTree(tree, data.all);
    }
    fetchMissingFlags(tree);
}

void ServerSelectionWidget::fetchMissingFlags(QTreeWidget* tree)
{
    // A set, so a country listed both among the recommended and among all countries is fetched
    // only once.
    QSet<QString> missing;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        // Only rows whose flag was missing carry this role, so flags already in the data are never
        // fetched.
        if (item->type() == COUNTRY_ROW_TYPE && !item->data(0, FLAG_CODE_ROLE).isNull())
            missing.insert(item->data(0, FLAG_CODE_ROLE).toString());
    }
    // A reply that comes after the tree is destroyed finds the guard empty and does nothing.
    const QPointer<QTreeWidget> guarded(tree);
    for (const QString& code : qAsConst(missing))
        controller.fetchFlag(code, [guarded, code](const QImage& flag) {
            if (!guarded || flag.isNull())
                return;
            // The rows of the fill that is shown now, whichever fill asked.
            const QPixmap icon = flagIcon(flag);
            for (int i = 0; i < guarded->topLevelItemCount(); ++i) {
                QTreeWidgetItem* item = guarded->topLevelItem(i);
                if (item->type() == COUNTRY_ROW_TYPE && item->data(0, FLAG_CODE_ROLE) == code) {
                    item->setIcon(0, icon);
                    // Clearing the role means a later reply for the same code finds no row left to
                    // redraw.
                    item->setData(0, FLAG_CODE_ROLE, QVariant());
                }
            }
        });
}

void ServerSelectionWidget::addGroupTitle(QTreeWidget* tree, const QString& title, int dots,
                                          const QString& trail)
{
    // White dots indent the title; the painter lines the two titles up.
    const QString text =
        QStringLiteral("<span style=\"color:#FFFFFF;\">%1</span>"
                       "<span style=\"color:#6F798F;font-weight: %2;white-space: nowrap;%3\"> "
                       "%4</span>")
            .arg(QString(dots, QLatin1Char('.')), QString::fromLatin1(semiboldFontWeight), trail,
                 title.toHtmlEscaped());
    // A group row keeps the default type and no Qt::UserRole, so selecting it chooses nothing.
    auto* item = new QTreeWidgetItem(tree);
    item->setText(0, text);
    // The title spans every column, so the dots and the title run across the flag column.
    item->setFirstColumnSpanned(true);
    item->setBackground(0, QColor(QString::fromLatin1(GROUP_ROW_BACKGROUND)));
}

void ServerSelectionWidget::addServerToTree(QTreeWidget* tree,
                                            const QVector<CountryPresentationData>& countries)
{
    for (const CountryPresentationData& country : countries) {
        if (country.servers.isEmpty())
            continue;
        auto* item = new QTreeWidgetItem(tree, COUNTRY_ROW_TYPE);
        // Each country row gets the framed canvas even without a flag: an empty frame until a
        // fetched flag replaces it.
        item->setIcon(0, flagIcon(country.flag));
        // A flag not at hand is fetched once the rows are shown.
        if (country.flag.isNull() && !country.country.code.isEmpty())
            item->setData(0, FLAG_CODE_ROLE, country.country.code);
        // The name comes from the service: escaped, and inserted after the weight is filled
        // in, so that nothing in it is taken for markup or a placeholder.
        item->setText(1, QStringLiteral("<span style=\"font-weight: %1;\">")
                                 .arg(QString::fromLatin1(semiboldFontWeight)) +
                             country.country.name.toHtmlEscaped() + QStringLiteral("</span>"));

        const QVector<VpnServerInformation> servers = country.servers;
        // An index into servers. Only when it is -1 does the row get neither a code nor a load
        // text, and selecting such a row passes an empty code to the controller.
        const int best = controller.getBestServerIndex(servers);
        qCDebug(korvane::lcGui) << country.country.name << "best server idx" << best;
        if (best != -1) {
            item->setData(0, Qt::UserRole, country.country.code);
            VpnServerInformation server = servers.at(best);
            item->setText(2, controller.getServerLoadingText(server));
        }
    }
}

void ServerSelectionWidget::onGoToBack()
{
    // Shares the selectionBusy guard with selectCountry, so going back cannot start while a
    // country pick is still being handled, or the reverse.
    if (selectionBusy)
        return;
    selectionBusy = true;
    controller.goBack();
    selectionBusy = false;
}

void ServerSelectionWidget::itemDoubleClicked(QTreeWidgetItem*, int)
{
    // A single click already chooses the country.
}

void ServerSelectionWidget::currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    // Selection follows the current item, so keyboard moves choose a country as clicks do, and
    // group rows are ignored.
    if (current && current->type() == COUNTRY_ROW_TYPE)
        selectCountry(countryCodeByTreeItem(current));
}

void ServerSelectionWidget::selectCountry(const QString& code)
{
    if (selectionBusy)
        return;
    selectionBusy = true;
    // The flag is reset only after the controller returns. A pick made meanwhile from a nested
    // event loop is dropped, not queued.
    controller.onCountrySelection(code);
    selectionBusy = false;
}

} // namespace Gui
