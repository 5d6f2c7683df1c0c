/*
 * Backs the update-source settings page. CommonListViewModel is a flat QML list of items with a
 * name, description, selected flag and id, and keeps at most one item selected. SettingsController
 * fills that list with the default and custom source entries and keeps the selection in step with
 * the settings service. It also checks what the user types as a custom address. Unmasked restores
 * a masked password from the stored source, and NormaliseUpdateSource reports the address's
 * problem. urlProblem, canSave and updateCustomSourceSelected all go through that same path.
 */
#include "settings_controller.h"

#include <QStringList>
#include <QtQml>

#include "app_state_ports.h"
#include "service/core/update_source.h"

CommonListViewModel::CommonListViewModel(QObject* parent) : QAbstractListModel(parent) {}

CommonListViewModel::~CommonListViewModel() = default;

int CommonListViewModel::rowCount(const QModelIndex&) const { return static_cast<int>(items_.size()); }

QVariant CommonListViewModel::data(const QModelIndex& index, int role) const {
  // Rows outside the list, including any row of an empty list, give an invalid QVariant, so views
  // show nothing for them.
  if (index.row() < 0 || index.row() >= rowCount()) return {};
  const CommonListViewItem& item = items_[static_cast<size_t>(index.row())];
  switch (role) {
    case NameRole: return item.name;
    case DescriptionRole: return item.description;
    case SelectedRole: return item.selected;
    case IdRole: return item.id;
    default: return {};
  }
}

QHash<int, QByteArray> CommonListViewModel::roleNames() const {
  // These names are the properties a QML delegate reads, e.g. model.selected.
  return {{NameRole, "name"}, {DescriptionRole, "description"}, {SelectedRole, "selected"}, {IdRole, "id"}};
}

void CommonListViewModel::AppendItem(const CommonListViewItem& item) {
  // The new row is announced before and after the push, so attached views insert exactly one row
  // at the end.
  const int row = rowCount();
  beginInsertRows(QModelIndex(), row, row);
  items_.push_back(item);
  endInsertRows();
}

void CommonListViewModel::SetSelected(int id) {
  // selectedRow_ is either -1 or the row of the one item whose selected flag is true. The old row
  // is cleared and its dataChanged sent before any new row is marked.
  if (selectedRow_ >= 0) {
    CommonListViewItem& selected = items_[static_cast<size_t>(selectedRow_)];
    // Choosing the id that is already selected changes nothing and emits nothing.
    if (selected.id == id) return;
    selected.selected = false;
    const QModelIndex was = index(selectedRow_);
    selectedRow_ = -1;
    Q_EMIT dataChanged(was, was);
  }
  // Items are searched by id, not by row. With ids 0 and 1 in rows 0 and 1, SetSelected(1) clears
  // row 0 and marks row 1. An id that no item has leaves nothing selected.
  for (int row = 0; row < rowCount(); ++row) {
    CommonListViewItem& item = items_[static_cast<size_t>(row)];
    if (item.id != id) continue;
    item.selected = true;
    selectedRow_ = row;
    Q_EMIT dataChanged(index(row), index(row));
    return;
  }
}

SettingsController::SettingsController(QObject* parent) : QObject(parent) {
  // Both items start unselected; the stored radio index, used as an item id, then picks one of
  // them.
  updateSourceModel_.AppendItem({QuorvantaServers, qtTrId("settings_update_source_quorvanta"), QString(), false});
  // The custom item's description is the stored source with its password masked.
  updateSourceModel_.AppendItem({CustomSource, qtTrId("settings_update_source_custom"), updateCustomSource(), false});
  updateSourceModel_.SetSelected(gui::SettingsCommands().GetUpdateSourceRadioUiIndex());
}

QString SettingsController::updateCustomSource() const {
  return QString::fromStdString(
      service::MaskUpdateSourcePassword(gui::SettingsCommands().GetUpdateSource().first));
}

service::UnmaskedUpdateSource SettingsController::Unmasked(const QString& field) const {
  const std::string text = field.toStdString();
  // The service is asked only when the field shows the mask.
  if (!service::HasMaskedPassword(text)) return {false, text};
  // A masked field gets the stored address as the source of the real password; the result's
  // maskLeft tells whether a mask is still left in the text.
  return service::UnmaskUpdateSource(text, gui::SettingsCommands().GetUpdateSource().second);
}

QString SettingsController::updateCustomSourceAddress() const {
  return QString::fromStdString(gui::SettingsCommands().GetUpdateSource().second);
}

bool SettingsController::isUrlValid(const QString& input) const {
  return urlProblem(input).isEmpty();
}

QString SettingsController::urlProblem(const QString& input) const {
  // An empty field shows no hint, which makes isUrlValid true for it.
  if (input.isEmpty()) return QString();
  using Problem = service::UpdateSourceProblem;
  const service::UnmaskedUpdateSource field = Unmasked(input);
  switch (service::NormaliseUpdateSource(field.text).problem) {
    case Problem::kNone:
      // A well-formed address whose password is still masked after Unmasked gets its own hint,
      // because canSave refuses it.
      return field.maskLeft ? qtTrId("settings_custom_update_source_problem_password_masked")
                            : QString();
    case Problem::kScheme:
      return qtTrId("settings_custom_update_source_problem_scheme");
    case Problem::kNoHost:
      return qtTrId("settings_custom_update_source_problem_no_host");
    case Problem::kBadHost:
      return qtTrId("settings_custom_update_source_problem_host");
    case Problem::kBadPort:
      return qtTrId("settings_custom_update_source_problem_port");
    case Problem::kSpace:
      return qtTrId("settings_custom_update_source_problem_space");
    case Problem::kInvisible:
      return qtTrId("settings_custom_update_source_problem_invisible");
    case Problem::kQuery:
      return qtTrId("settings_custom_update_source_problem_query");
    case Problem::kFragment:
      return qtTrId("settings_custom_update_source_problem_fragment");
    case Problem::kUserInfoNotAscii:
      return qtTrId("settings_custom_update_source_problem_user_not_ascii");
    case Problem::kUserInfoControl:
      return qtTrId("settings_custom_update_source_problem_user_control");
    case Problem::kUserInfoAt:
      return qtTrId("settings_custom_update_source_problem_user_at");
    case Problem::kUserNameColon:
      return qtTrId("settings_custom_update_source_problem_user_colon");
    case Problem::kUserInfoNotUtf8:
      return qtTrId("settings_custom_update_source_problem_user_not_utf8");
    case Problem::kUserInfoDelimiter:
      return qtTrId("settings_custom_update_source_problem_user_delimiter");
    case Problem::kUserInfoNoUser:
      return qtTrId("settings_custom_update_source_problem_user_no_user");
    case Problem::kBadEscape:
      return qtTrId("settings_custom_update_source_problem_escape");
    case Problem::kBackslash:
      return qtTrId("settings_custom_update_source_problem_backslash");
    case Problem::kFtpEscapedSlash:
      return qtTrId("settings_custom_update_source_problem_ftp_slash");
    case Problem::kFtpEscapedControl:
      return qtTrId("settings_custom_update_source_problem_ftp_control");
    case Problem::kEmpty:
    // These two problems, and any value not listed, fall through to the generic not-an-address
    // hint below.
    case Problem::kNotAnAddress:
      break;
  }
  return qtTrId("settings_custom_update_source_problem_not_an_address");
}

bool SettingsController::canSave(const QString& input) const {
  const service::UnmaskedUpdateSource field = Unmasked(input);
  // Checks the same two conditions as urlProblem's kNone branch, so for a non-empty field canSave
  // is true exactly when no hint is shown.
  return !field.maskLeft && service::NormaliseUpdateSource(field.text).problem ==
                                service::UpdateSourceProblem::kNone;
}

QString SettingsController::normalisedSource(const QString& input) const {
  // Normalises the text as given, without unmasking it first.
  return QString::fromStdString(service::NormaliseUpdateSource(input.toStdString()).address);
}

QString SettingsController::shownSource(const QString& address) const {
  return QString::fromStdString(service::MaskUpdateSourcePassword(address.toStdString()));
}

void SettingsController::updateSourceSelected(int id) {
  // The model is updated first, then the id is stored as the radio index.
  updateSourceModel_.SetSelected(id);
  gui::SettingsCommands().SetUpdateSourceRadioUiIndex(id);
}

void SettingsController::refreshSourceSection() {
  // Re-reads the stored index and applies it through updateSourceSelected, which also writes the
  // same index back.
  updateSourceSelected(gui::SettingsCommands().GetUpdateSourceRadioUiIndex());
}

bool SettingsController::updateCustomSourceSelected(const QString& rawUrl) {
  // An empty address would leave the custom source chosen with nothing to
  // fetch from; the default sources have their own choice.
  // A password shown masked is saved as the stored one it stands for.
  const service::UnmaskedUpdateSource field = Unmasked(rawUrl);
  // Normalised from the unmasked text, so the stored address carries the real password rather than
  // the mask.
  const service::NormalisedUpdateSource normalised = service::NormaliseUpdateSource(field.text);
  if (field.maskLeft || normalised.problem != service::UpdateSourceProblem::kNone) return false;
  // The unmasked text and its normalised address are stored together.
  gui::SettingsCommands().SetUpdateSource(field.text, normalised.address);
  return true;
}
