#include "settings_controller.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <memory>
#include <vector>

#include "fake_app_state.h"
#include "qml_types.h"
#include "qml_object.h"
#include "qt_test_support.h"

namespace {

class SettingsControllerTest : public qt_test::QtWarningsTest {
 protected:
  static QVariant Cell(const CommonListViewModel& model, int row, int role) {
    return model.data(model.index(row), role);
  }
  static std::vector<bool> Selection(const CommonListViewModel& model) {
    std::vector<bool> selected;
    for (int row = 0; row < model.rowCount(); ++row) {
      selected.push_back(Cell(model, row, CommonListViewModel::SelectedRole).toBool());
    }
    return selected;
  }

  fakes::FakeAppState app_;
};

// Only http, https and ftp addresses with a host the updater can look up are
// update sources; a refused one comes with the reason.
TEST_F(SettingsControllerTest, UrlCheck) {
  struct Case {
    const char* input;
    const char* problem;  // the reason's text id; "" when accepted
  };
  const char* kScheme = "settings_custom_update_source_problem_scheme";
  const char* kNoHost = "settings_custom_update_source_problem_no_host";
  const char* kNoAddress = "settings_custom_update_source_problem_not_an_address";
  const char* kHost = "settings_custom_update_source_problem_host";
  const char* kPort = "settings_custom_update_source_problem_port";
  const char* kSpace = "settings_custom_update_source_problem_space";
  const char* kInvisible = "settings_custom_update_source_problem_invisible";
  const char* kQuery = "settings_custom_update_source_problem_query";
  const char* kFragment = "settings_custom_update_source_problem_fragment";
  const char* kUserNotAscii = "settings_custom_update_source_problem_user_not_ascii";
  const char* kUserControl = "settings_custom_update_source_problem_user_control";
  const char* kUserAt = "settings_custom_update_source_problem_user_at";
  const char* kUserColon = "settings_custom_update_source_problem_user_colon";
  const char* kUserNotUtf8 = "settings_custom_update_source_problem_user_not_utf8";
  const char* kUserDelimiter = "settings_custom_update_source_problem_user_delimiter";
  const char* kNoUser = "settings_custom_update_source_problem_user_no_user";
  const char* kEscape = "settings_custom_update_source_problem_escape";
  const char* kBackslash = "settings_custom_update_source_problem_backslash";
  const char* kFtpSlash = "settings_custom_update_source_problem_ftp_slash";
  const char* kFtpControl = "settings_custom_update_source_problem_ftp_control";
  const Case cases[] = {
      {"", ""},                           // no custom source
      {"updates.example.org/bases", ""},  // a web scheme is assumed
      {"http://updates.example.org:8080/v2/", ""},
      {"https://192.0.2.7/bases", ""},
      {"HTTPS://Mirror.Example.org/", ""},
      {"ftp://mirror.example.org/pub", ""},
      {"http://", kNoHost},
      {"https:///bases", kNoHost},
      {"ftp://", kNoHost},
      {"javascript:alert(1)", kScheme},
      {"file:///var/lib/bases", kScheme},
      {"/var/lib/bases", kScheme},  // read as a local file
      {"mailto:admin@example.org", kScheme},
      {"gopher://example.org/", kScheme},
      {"   ", kNoAddress},  // nothing left after trimming
      {"http://exa%20mple.org/", kHost},
      {"http://b\u00fccher.example/", kHost},
      {"http://example.org:99999/", kPort},
      {"http://example.org:80x/", kPort},
      {"http://example.org/bases?v=2", kQuery},
      {"http://example.org/bases#v2", kFragment},
      // User information that would not be sent as shown.
      {"http://\u00fcser:pw@example.org/", kUserNotAscii},
      {"http://u:p%0a@example.org/at/", kUserControl},
      {"http://a@b@example.org/at/", kUserAt},
      {"http://us%3Aer:pw@example.org/at/", kUserColon},
      {"http://us%C3%BCer:p%3A%40w@example.org/at/", ""},
      {"http://u:p%FF@example.org/at/", kUserNotUtf8},
      {"http://u:p%E4@example.org/at/", kUserNotUtf8},
      {"http://u:p#w@example.org/at/", kUserDelimiter},
      {"http://u:p?w@example.org/at/", kUserDelimiter},
      {"http://u:p/w@example.org/at/", kUserDelimiter},
      {"http://u:p%23%3F%2Fw@example.org/at/", ""},
      {"http://:p@example.org/at/", kNoUser},
      {"http://@example.org/at/", kNoUser},
      {"http://example.org/%zz/", kEscape},
      {"http://example.org/%25zz/", ""},
      {"http:\\\\example.org\\bases", kBackslash},
      {"http://example.org\\bases", kBackslash},
      {"C:\\bases", kScheme},
      {"ftp://example.org/a%2Fb/", kFtpSlash},
      {"ftp://example.org/a%0d%0a/", kFtpControl},
      {"ftp://example.org/%C3%BC/a%20b/", ""},
      {"http://example.org/a%2Fb%0A/", ""},
      // White space and line breaks, typed or pasted, are named as such
      // wherever they stand.
      {"http://exa mple.org/", kSpace},
      {"exa\tmple.org", kSpace},
      {"http://example.org/a b/", kSpace},
      {"http://example.org/a\tb/", kSpace},
      {"http://example.org/a\nb/", kSpace},
      {"http://example.org/a\u00a0b/", kSpace},
      {"http://example.org/a\u2028b/", kSpace},
      {"http://example.org/a\u3000b/", kSpace},
      {"http://example.org/a\x01/", kInvisible},
      {"http://example.org/a\u200bb/", kInvisible},
      {"http://host_1.example.org/", ""},
      {"http://example.org/\u00fc/", ""},  // sent as %C3%BC
  };
  SettingsController controller;
  for (const Case& c : cases) {
    const QString input = QString::fromUtf8(c.input);
    EXPECT_EQ(controller.isUrlValid(input), *c.problem == '\0') << '"' << c.input << '"';
    EXPECT_EQ(controller.urlProblem(input), *c.problem == '\0' ? QString() : qtTrId(c.problem))
        << '"' << c.input << '"';
  }
}

TEST_F(SettingsControllerTest, ConstructionShowsTheStoredChoiceWithoutWritingIt) {
  app_.settings->radioIndex = 1;
  app_.settings->rawSource = "mirror.example.org/bases";
  app_.settings->customSource = "http://mirror.example.org/bases";
  SettingsController controller;
  CommonListViewModel& model = *controller.updateSourceModel();

  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(Cell(model, 0, CommonListViewModel::IdRole).toInt(), 0);
  EXPECT_EQ(Cell(model, 0, CommonListViewModel::NameRole).toString(), qtTrId("settings_update_source_quorvanta"));
  EXPECT_EQ(Cell(model, 0, CommonListViewModel::DescriptionRole).toString(), QString());
  EXPECT_EQ(Cell(model, 1, CommonListViewModel::IdRole).toInt(), 1);
  EXPECT_EQ(Cell(model, 1, CommonListViewModel::NameRole).toString(), qtTrId("settings_update_source_custom"));
  EXPECT_EQ(Cell(model, 1, CommonListViewModel::DescriptionRole).toString(),
            QStringLiteral("mirror.example.org/bases"));
  EXPECT_EQ(Selection(model), (std::vector<bool>{false, true}));
  EXPECT_EQ(model.SelectedRow(), 1);
  // Read the custom source, then the index; nothing written back.
  EXPECT_EQ(app_.settings->calls, (std::vector<std::vector<int32_t>>{{1}, {3}}));

  // Rows outside the list and unknown roles give nothing.
  EXPECT_FALSE(Cell(model, 2, CommonListViewModel::NameRole).isValid());
  EXPECT_FALSE(Cell(model, -1, CommonListViewModel::IdRole).isValid());
  EXPECT_FALSE(Cell(model, 0, Qt::DisplayRole).isValid());
  const QHash<int, QByteArray> roles = model.roleNames();
  EXPECT_EQ(roles.value(257), "name");
  EXPECT_EQ(roles.value(258), "description");
  EXPECT_EQ(roles.value(259), "selected");
  EXPECT_EQ(roles.value(260), "id");
}

TEST_F(SettingsControllerTest, SelectionMovesWithOneNotificationPerChangedRow) {
  SettingsController controller;  // stored index 0
  CommonListViewModel& model = *controller.updateSourceModel();
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  app_.settings->calls.clear();

  controller.updateSourceSelected(0);  // already selected
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(app_.settings->calls, (std::vector<std::vector<int32_t>>{{2, 0}}));

  controller.updateSourceSelected(1);
  ASSERT_EQ(changed.count(), 2);  // the old row cleared, the new one set
  EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 0);
  EXPECT_EQ(changed.at(1).at(0).toModelIndex().row(), 1);
  EXPECT_EQ(Selection(model), (std::vector<bool>{false, true}));
  EXPECT_EQ(app_.settings->radioIndex, 1);

  changed.clear();
  model.SetSelected(7);  // no such item: nothing stays selected
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(Selection(model), (std::vector<bool>{false, false}));
  EXPECT_EQ(model.SelectedRow(), -1);
}

TEST_F(SettingsControllerTest, RefreshSelectsTheStoredIndexAndWritesItBack) {
  SettingsController controller;
  app_.settings->radioIndex = 1;  // changed by another page
  app_.settings->calls.clear();
  controller.refreshSourceSection();
  EXPECT_EQ(Selection(*controller.updateSourceModel()), (std::vector<bool>{false, true}));
  EXPECT_EQ(app_.settings->calls, (std::vector<std::vector<int32_t>>{{3}, {2, 1}}));
}

TEST_F(SettingsControllerTest, CustomSourceIsSentAsTypedAndNormalised) {
  SettingsController controller;
  QSignalSpy changed(&controller, &SettingsController::UpdateCustomSourceChanged);
  struct Case {
    const char* typed;
    const char* normalised;
  };
  const Case cases[] = {
      {"updates.example.org/bases", "http://updates.example.org/bases/"},
      {"ftp://mirror.example.org/pub/", "ftp://mirror.example.org/pub/"},
      // Sent as the UTF-8 escapes that go on the wire.
      {"mirror.example.org/базы", "http://mirror.example.org/%D0%B1%D0%B0%D0%B7%D1%8B/"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(controller.updateCustomSourceSelected(QString::fromUtf8(c.typed)));
    EXPECT_EQ(app_.settings->rawSource, c.typed);
    EXPECT_EQ(app_.settings->customSource, c.normalised);
    EXPECT_EQ(controller.updateCustomSource(), QString::fromUtf8(c.typed));
    EXPECT_EQ(controller.updateCustomSourceAddress(), QString::fromUtf8(c.normalised));
  }
  EXPECT_EQ(changed.count(), 0);
}

// Save is off for an empty address, and for one the check refuses: nothing
// reaches the service, whatever calls the controller.
TEST_F(SettingsControllerTest, EmptyOrRefusedAddressesAreNotSaved) {
  app_.settings->rawSource = "mirror.example.org";
  app_.settings->customSource = "http://mirror.example.org/";
  SettingsController controller;
  for (const char* typed : {"", "   ", "http://exa mple.org/", "file:///tmp"}) {
    EXPECT_FALSE(controller.canSave(QString::fromUtf8(typed))) << '"' << typed << '"';
    app_.settings->calls.clear();
    EXPECT_FALSE(controller.updateCustomSourceSelected(QString::fromUtf8(typed))) << typed;
    EXPECT_TRUE(app_.settings->calls.empty()) << typed;
  }
  EXPECT_EQ(app_.settings->customSource, "http://mirror.example.org/");
  EXPECT_TRUE(controller.canSave(QStringLiteral("mirror.example.org")));
}

// A stored password is shown masked; saved unedited, or with only the path
// changed, the address keeps it. The mask itself is never saved: left in an
// address of another user or server it is refused.
TEST_F(SettingsControllerTest, StoredPasswordIsShownMaskedAndKeptUntilChanged) {
  app_.settings->radioIndex = 1;
  app_.settings->rawSource = "http://user:s3cret@mirror.example.org:8080/auth";
  app_.settings->customSource = "http://user:s3cret@mirror.example.org:8080/auth/";
  SettingsController controller;
  const QString shown = controller.updateCustomSource();
  EXPECT_EQ(shown, QStringLiteral("http://user:****@mirror.example.org:8080/auth"));
  EXPECT_EQ(Cell(*controller.updateSourceModel(), 1, CommonListViewModel::DescriptionRole).toString(),
            shown);
  EXPECT_TRUE(controller.isUrlValid(shown));
  EXPECT_TRUE(controller.canSave(shown));
  ASSERT_TRUE(controller.updateCustomSourceSelected(shown));
  EXPECT_EQ(app_.settings->rawSource, "http://user:s3cret@mirror.example.org:8080/auth");
  EXPECT_EQ(app_.settings->customSource, "http://user:s3cret@mirror.example.org:8080/auth/");

  ASSERT_TRUE(controller.updateCustomSourceSelected(
      QStringLiteral("HTTP://user:****@Mirror.example.org:8080/v2")));
  EXPECT_EQ(app_.settings->rawSource, "HTTP://user:s3cret@Mirror.example.org:8080/v2");
  EXPECT_EQ(app_.settings->customSource, "http://user:s3cret@mirror.example.org:8080/v2/");

  for (const char* other : {"http://user:****@other.example.org:8080/v2",
                            "http://someone:****@mirror.example.org:8080/v2",
                            "https://user:****@mirror.example.org:8080/v2",
                            "http://user:****@mirror.example.org/v2"}) {
    SCOPED_TRACE(other);
    const QString typed = QString::fromLatin1(other);
    EXPECT_FALSE(controller.isUrlValid(typed));
    EXPECT_FALSE(controller.canSave(typed));
    EXPECT_EQ(controller.urlProblem(typed),
              qtTrId("settings_custom_update_source_problem_password_masked"));
    app_.settings->calls.clear();
    EXPECT_FALSE(controller.updateCustomSourceSelected(typed));
    for (const std::vector<int32_t>& call : app_.settings->calls) EXPECT_EQ(call.at(0), 1);  // reads only
  }
  // A reason of its own comes first.
  EXPECT_EQ(controller.urlProblem(QStringLiteral("http://user:****@other .example.org/")),
            qtTrId("settings_custom_update_source_problem_space"));

  // A new password replaces the stored one.
  ASSERT_TRUE(controller.updateCustomSourceSelected(
      QStringLiteral("http://user:n3w@other.example.org:8080/v2")));
  EXPECT_EQ(app_.settings->customSource, "http://user:n3w@other.example.org:8080/v2/");
  EXPECT_EQ(controller.updateCustomSource(),
            QStringLiteral("http://user:****@other.example.org:8080/v2"));
}

TEST_F(SettingsControllerTest, QmlCreatesItAndReadsTheList) {
  RegisterQmlTypes();
  app_.settings->rawSource = "mirror.example.org";
  QQmlEngine engine;
  QString errors;
  std::unique_ptr<QObject> root = fakes::CreateQmlObject(engine,
      "import QtQml 2.0\n"
      "import models.SettingsController 1.0\n"
      "QtObject {\n"
      "  property SettingsController controller: SettingsController {}\n"
      "  property int rows: controller.updateSourceModel.rowCount()\n"
      "  property string custom: controller.updateCustomSource\n"
      "  property bool fileRefused: !controller.isUrlValid('file:///tmp')\n"
      "}\n",
      &errors);
  ASSERT_NE(root, nullptr) << errors.toStdString();
  EXPECT_EQ(root->property("rows").toInt(), 2);
  EXPECT_EQ(root->property("custom").toString(), QStringLiteral("mirror.example.org"));
  EXPECT_TRUE(root->property("fileRefused").toBool());
}

}  // namespace
