// The settings page's update-source section: a single-selection list of the
// two sources (the maker's servers, a custom URL), the selection kept by the
// service, and the check of the URL the user types.
//
// GUI thread only; every service command is a synchronous call through the
// installed settings port (app_state_ports.h).
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <vector>

#include "service/core/update_source.h"

struct CommonListViewItem {
  int id = 0;
  QString name;
  QString description;
  bool selected = false;
};

// Rows in insertion order; at most one row selected.
class CommonListViewModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { NameRole = Qt::UserRole + 1, DescriptionRole, SelectedRole, IdRole };

  explicit CommonListViewModel(QObject* parent = nullptr);
  ~CommonListViewModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Appends a copy of `item` as the new last row.
  void AppendItem(const CommonListViewItem& item);
  // Makes the first item with `id` the only selected one; no item stays
  // selected when none has it. Selecting the selected item changes nothing.
  void SetSelected(int id);
  // Row of the selected item, -1 when none.
  int SelectedRow() const { return selectedRow_; }

 private:
  std::vector<CommonListViewItem> items_;
  int selectedRow_ = -1;
};

class SettingsController : public QObject {
  Q_OBJECT
  Q_PROPERTY(CommonListViewModel* updateSourceModel READ updateSourceModel CONSTANT)
  Q_PROPERTY(QString updateCustomSource READ updateCustomSource NOTIFY UpdateCustomSourceChanged)
 public:
  // Update source ids, as the service stores the radio index.
  enum Source { QuorvantaServers = 0, CustomSource = 1 };

  // Reads the custom source and the selected id from the service.
  explicit SettingsController(QObject* parent = nullptr);

  CommonListViewModel* updateSourceModel() { return &updateSourceModel_; }
  // The custom source as the user typed it, asked of the service each time,
  // its password masked: the field shows it so until the user edits it.
  QString updateCustomSource() const;

  // The address the service holds for the custom source, the one the next
  // update uses (the service's normalisation of the typed text).
  Q_INVOKABLE QString updateCustomSourceAddress() const;

  // True for an empty text, or for one the service's normalisation accepts
  // (service/core/update_source.h). Here and below, a password shown as the
  // mask stands for the stored one where the text names the stored user and
  // server (service::UnmaskUpdateSource); elsewhere it is refused, never
  // saved.
  Q_INVOKABLE bool isUrlValid(const QString& input) const;
  // Why isUrlValid refuses `input`, in the catalogue's words; empty when it
  // does not.
  Q_INVOKABLE QString urlProblem(const QString& input) const;
  // True when `input` can be saved as the custom source: accepted and not
  // empty.
  Q_INVOKABLE bool canSave(const QString& input) const;
  // The address an update would use for `input`; empty when refused.
  Q_INVOKABLE QString normalisedSource(const QString& input) const;
  // `address` as the page shows it: a password in it masked.
  Q_INVOKABLE QString shownSource(const QString& address) const;

 Q_SIGNALS:
  void UpdateCustomSourceChanged();

 public Q_SLOTS:
  // Selects `id` and stores it as the service's radio index.
  void updateSourceSelected(int id);
  // Re-reads the stored index, selects it and writes it back.
  void refreshSourceSection();
  // Stores the typed text and its normalised address; false, sending
  // nothing, for a text canSave refuses. The page re-reads
  // updateCustomSourceAddress afterwards.
  bool updateCustomSourceSelected(const QString& rawUrl);

 private:
  service::UnmaskedUpdateSource Unmasked(const QString& field) const;

  CommonListViewModel updateSourceModel_;
};
