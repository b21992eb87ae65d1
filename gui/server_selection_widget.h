#pragma once

#include "abstract_content_page.h"
#include "i_vpn_third_column_provider.h"

#include <QVector>
#include <memory>

class QTreeWidget;
class QTreeWidgetItem;
class ServerSelectionController;
struct CountryPresentationData;
struct ServersPresentationData;
struct VpnServerInformation;

namespace korvane {
class VpnManager;
}

namespace Ui {
class ServerSelectionWidget;
}

namespace Gui {

/// The page on which the user picks a country: recommended countries first, then all, each
/// with its flag, name and the load of its least-loaded server.
class ServerSelectionWidget : public AbstractContentPage, public IVpnThirdColumnProvider
{
    Q_OBJECT
public:
    ServerSelectionWidget(korvane::VpnManager& vpnManager, ServerSelectionController& controller,
                          QWidget* parent = nullptr);
    ~ServerSelectionWidget() override;

    /// Rebuilds the tree from fresh data of the controller.
    void fillUp();
    /// Sets the form's texts again; the group titles follow at the next fillUp().
    void reTranslateUI();
    /// Replaces the tree's rows by the groups and countries of data; countries without
    /// servers get no row, and an empty group no title. A flag that is not in the data is
    /// fetched, and drawn into its rows when it comes.
    void showServerData(QTreeWidget* tree, const ServersPresentationData& data);

    int thirdColumnWidth() override;
    QFont percentageFont() override;
    int percentageMargin() override;

    /// Width of the flag column.
    static int firstColumnWidth();
    /// The country code of a country row; empty for a group row or a country without a server.
    static QString countryCodeByTreeItem(const QTreeWidgetItem* item);

protected:
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void onGoToBack();
    void itemDoubleClicked(QTreeWidgetItem* item, int column);
    void currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);

private:
    void adjustTree(QTreeWidget* tree);
    void adjustComnsWidth();
    void addGroupTitle(QTreeWidget* tree, const QString& title, int dots, const QString& trail);
    void addServerToTree(QTreeWidget* tree, const QVector<CountryPresentationData>& countries);
    void selectCountry(const QString& code);
    void fetchMissingFlags(QTreeWidget* tree);
    static bool thereIsAnyServer(const QVector<CountryPresentationData>& countries);

    std::unique_ptr<Ui::ServerSelectionWidget> ui;
    korvane::VpnManager& vpnManager;
    ServerSelectionController& controller;
    // A controller call may show a box with its own event loop; clicks meanwhile are dropped.
    bool selectionBusy = false;
};

} // namespace Gui
