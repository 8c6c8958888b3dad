/*
 * Looks up entry points in the loadable modules and maps names of mapped objects back to modules.
 * The first test loads the modules in turn within one process, then asks one for another's symbol;
 * the second is driven by a table of names and needs no module loaded.
 */
#include "Platform/MediaModule.h"
#include "Platform/ModuleLoader.h"
#include "Platform/SpeechModule.h"
#include "Platform/WebViewModule.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ModuleLoaderTest {
// Modules loaded one after another in one process each answer with their own entry
// points, whatever order they are first needed in.
class ModuleLoaderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void eachModuleLoadsItsOwnLibrary()
    {
        using ModuleLoader::Module;
        // Media is listed twice, so its second lookup meets a module that is already loaded.
        const struct
        {
            Module module;
            const char *symbol;
        } entries[] = {{Module::speech, SpeechModule::makeDecoderSymbol},
                       {Module::media, MediaModule::makePlayerSymbol},
                       {Module::media, MediaModule::hasAudioInputSymbol},
                       {Module::webView, WebViewModule::makeViewSymbol}};
        for (const auto &entry : entries) {
            QString why;
            QVERIFY2(ModuleLoader::entry(entry.module, entry.symbol, &why), qPrintable(entry.symbol + QStringLiteral(": ") + why));
            QVERIFY(ModuleLoader::isLoaded(entry.module));
        }
        QString why;
        // By now the media module is loaded as well, so a lookup across the whole process could
        // find this symbol. It has to fail because the search belongs to the speech module alone.
        QVERIFY(!ModuleLoader::entry(Module::speech, MediaModule::makePlayerSymbol, &why));
        QCOMPARE(why, QStringLiteral("the speech module has no qrvn_media_make_player"));
    }

    // A crash report names a module by the memory file it ran from.
    void mappedObjectNames_data()
    {
        QTest::addColumn<QString>("object");
        // An int column lets -1 stand for "no module", which the enum can't express.
        QTest::addColumn<int>("module");
        QTest::newRow("media") << QStringLiteral("/memfd:quorvane-media (deleted)") << int(ModuleLoader::Module::media);
        QTest::newRow("web view") << QStringLiteral("/memfd:quorvane-webview (deleted)") << int(ModuleLoader::Module::webView);
        QTest::newRow("speech") << QStringLiteral("/memfd:quorvane-speech (deleted)") << int(ModuleLoader::Module::speech);
        QTest::newRow("another program's memory file") << QStringLiteral("/memfd:quorvane-other (deleted)") << -1;
        // The right text after another folder's path must not match, so the name has to be
        // compared from its start.
        QTest::newRow("a file of that name") << QStringLiteral("/tmp/memfd:quorvane-media (deleted)") << -1;
        QTest::newRow("a library") << QStringLiteral("/usr/lib/x86_64-linux-gnu/libQt6Core.so.6.4.2") << -1;
    }

    void mappedObjectNames()
    {
        QFETCH(QString, object);
        QFETCH(int, module);
        const std::optional<ModuleLoader::Module> found = ModuleLoader::moduleOfMappedObject(object);
        QCOMPARE(found ? int(*found) : -1, module);
    }
};

QRVN_TEST(ModuleLoaderTest)
} // namespace TestFile_ModuleLoaderTest

#include "ModuleLoaderTest.moc"
