/*
 * Builds the identity window from a Startup value and reads back the text of its labels, to show
 * that the name, fingerprint and cipher appear and that markup in a name is not interpreted.
 */
#include "app/identity_window.h"
#include "app/services/identity_service.h"
#include "test_support.h"

#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

using namespace zuvo;

TEST(IdentityWindow, ShowsNameFingerprintAndCipherAsPlainText) {
    QTemporaryDir dir;
    QSettings store(dir.filePath("prefs.ini"), QSettings::IniFormat);
    Startup s{SettingsService(&store), IdentityService::initializeIn(dir.path(), "<b>Kim</b>"), "test cipher"};
    std::unique_ptr<QWidget> window(buildIdentityWindow(s));
    window->show();

    QStringList texts;
    for (QLabel *label : window->findChildren<QLabel *>()) {
        // With automatic format detection, Qt would render the name in bold and hide its tags.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains("<b>Kim</b>"));
    EXPECT_TRUE(texts.join('\n').contains(s.identity.identity().fingerprint()));
    EXPECT_TRUE(texts.join('\n').contains("test cipher"));

    // Unless the variable is set and not empty, no picture is written.
    if (const QByteArray out = qgetenv("ZUVO_SCREENSHOT_DIR"); !out.isEmpty())
        window->grab().save(QString::fromLocal8Bit(out) + "/identity_window.png");
}
