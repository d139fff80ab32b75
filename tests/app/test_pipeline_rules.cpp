// The pure rules of the pipeline: scales, progress lines, time stamps, names and the upscaler command.
#include "pipeline/EnhanceNaming.h"
#include "pipeline/ModelCatalogue.h"
#include "pipeline/ProgressLine.h"
#include "pipeline/ScaleRules.h"
#include "pipeline/UpscaleRequest.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

class TestPipelineRules : public QObject
{
    Q_OBJECT

private slots:
    void upscale_scale_is_settled_data();
    void upscale_scale_is_settled();
    void restoration_scale_is_checked_data();
    void restoration_scale_is_checked();
    void progress_lines_data();
    void progress_lines();
    void time_stamp_has_twenty_digits_of_local_time();
    void upscale_plan_builds_the_command_and_names();
    void staging_decision_data();
    void staging_decision();
    void catalogue_maps_models_to_files_and_architectures();
};

void TestPipelineRules::upscale_scale_is_settled_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("scale");

    const QString anime = "realesr-animevideov3";
    QTest::newRow("3 anime") << "3" << anime << 3;
    QTest::newRow("3 x4plus") << "3" << "realesrgan-x4plus" << 4;
    QTest::newRow("3 x4plus-anime") << "3" << "realesrgan-x4plus-anime" << 4;
    QTest::newRow("2 anime") << "2" << anime << 2;
    QTest::newRow("4 anime") << "4" << anime << 4;
    QTest::newRow("empty") << "" << anime << 2;
    QTest::newRow("letter") << "a" << anime << 2;
    QTest::newRow("digit and letter") << "3a" << anime << 2;
    QTest::newRow("leading blank") << " 3" << anime << 2;
    QTest::newRow("plus sign") << "+3" << anime << 2;
    QTest::newRow("minus sign") << "-3" << anime << 2;
    QTest::newRow("decimal") << "2.5" << anime << 2;
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("\u0663") << anime << 2;
    QTest::newRow("0") << "0" << anime << 2;
    QTest::newRow("1") << "1" << anime << 2;
    QTest::newRow("10") << "10" << anime << 4;
    QTest::newRow("leading zeros") << "0003" << anime << 3;
    QTest::newRow("huge") << "99999999999999999999999" << anime << 4;
    QTest::newRow("empty with x4") << "" << "realesrgan-x4plus" << 4;
}

void TestPipelineRules::upscale_scale_is_settled()
{
    QFETCH(QString, text);
    QFETCH(QString, model);
    QFETCH(int, scale);
    QCOMPARE(ScaleRules::settle_upscale_scale(text, model), scale);
}

void TestPipelineRules::restoration_scale_is_checked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("scale"); // 0: refused

    QTest::newRow("2") << "2" << 2;
    QTest::newRow("3") << "3" << 3;
    QTest::newRow("4") << "4" << 4;
    QTest::newRow("blanks around") << "  3 " << 3;
    QTest::newRow("5") << "5" << 0;
    QTest::newRow("1") << "1" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("blank") << " " << 0;
    QTest::newRow("2.5") << "2.5" << 0;
    QTest::newRow("two words") << "2 3" << 0;
    QTest::newRow("letters") << "dos" << 0;
    QTest::newRow("huge") << "99999999999999999999999" << 0;
}

void TestPipelineRules::restoration_scale_is_checked()
{
    QFETCH(QString, text);
    QFETCH(int, scale);
    const std::optional<int> parsed = ScaleRules::parse_restoration_scale(text);
    QCOMPARE(parsed.value_or(0), scale);
}

void TestPipelineRules::progress_lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("percent"); // -1: not a progress line

    QTest::newRow("dot") << "37.50%" << 37;
    QTest::newRow("comma") << "37,50%" << 37;
    QTest::newRow("45,5") << "45,5%" << 45;
    QTest::newRow("fraction dropped") << "99.99%" << 99;
    QTest::newRow("blanks around number") << "12.00 %" << 12;
    QTest::newRow("integer") << "100%" << 100;
    QTest::newRow("zero") << "0.00%" << 0;
    QTest::newRow("text after percent") << "50.00% done" << 50;
    QTest::newRow("no percent") << "[0 NVIDIA] queue C=1" << -1;
    QTest::newRow("words before percent") << "progress 50%" << -1;
    QTest::newRow("bare percent") << "%" << -1;
    QTest::newRow("two separators") << "1.2.3%" << -1;
    QTest::newRow("exponent") << "1e2%" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("too large") << "99999999999999999999%" << -1;
}

void TestPipelineRules::progress_lines()
{
    QFETCH(QString, line);
    QFETCH(int, percent);
    QCOMPARE(parse_progress_line(line).value_or(-1), percent);
}

void TestPipelineRules::time_stamp_has_twenty_digits_of_local_time()
{
    const QDateTime local(QDate(2026, 3, 7), QTime(9, 5, 4), Qt::LocalTime);
    const auto when = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(local.toMSecsSinceEpoch()) + std::chrono::microseconds(42));
    QCOMPARE(EnhanceNaming::make_timestamp(when), QStringLiteral("20260307090504000042"));

    const QString now = EnhanceNaming::current_timestamp();
    QVERIFY(QRegularExpression("^[0-9]{20}$").match(now).hasMatch());
}

void TestPipelineRules::upscale_plan_builds_the_command_and_names()
{
    const QString stamp = "20261224103000123456";
    const UpscaleSettings settings{"fotos/niño.jpg", "realesrgan-x4plus", "webp", "2", "output"};
    const UpscalePlan plan = UpscaleRequest::plan(settings, stamp);

    QCOMPARE(plan.scale, 4);
    QCOMPARE(plan.output_file_path, QDir::toNativeSeparators("output/output_4_20261224103000123456.webp"));
    QCOMPARE(plan.staging_file_path, QString());
    QCOMPARE(plan.command.size(), 11);
    QVERIFY(plan.command.first().startsWith("./realesrgan-ncnn-vulkan"));
    QCOMPARE(plan.command.mid(1), (QStringList{"-i", "fotos/niño.jpg", "-o", plan.output_file_path, "-s", "4",
                                               "-n", "realesrgan-x4plus", "-f", "webp"}));

    QCOMPARE(EnhanceNaming::restoration_output_path("output", stamp, "png"),
             QDir::toNativeSeparators("output/enhanced_20261224103000123456.png"));
}

void TestPipelineRules::staging_decision_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("staged");

    QTest::newRow("png to jpg") << "a.png" << "jpg" << true;
    QTest::newRow("png to webp") << "a.png" << "webp" << true;
    QTest::newRow("png to png") << "a.png" << "png" << false;
    QTest::newRow("PNG in capitals") << "a.PNG" << "jpg" << false;
    QTest::newRow("jpg to jpg") << "a.jpg" << "jpg" << false;
    QTest::newRow("dotted folder, no extension") << "fotos.png/imagen" << "jpg" << false;
    QTest::newRow("file named png") << "png" << "jpg" << true;
}

void TestPipelineRules::staging_decision()
{
    QFETCH(QString, input);
    QFETCH(QString, format);
    QFETCH(bool, staged);

    const QString stamp = "20261224103000123456";
    const UpscalePlan plan = UpscaleRequest::plan({input, "realesr-animevideov3", format, "3", "output"}, stamp);
    const QString staging = QDir::toNativeSeparators("tmp_img/temp_20261224103000123456.jpg");
    QCOMPARE(plan.staging_file_path, staged ? staging : QString());
    QCOMPARE(plan.command.at(2), staged ? staging : input);
    // Everything else in the command is the same either way.
    QCOMPARE(plan.command.mid(3), (QStringList{"-o", plan.output_file_path, "-s", "3", "-n", "realesr-animevideov3",
                                               "-f", format}));
}

void TestPipelineRules::catalogue_maps_models_to_files_and_architectures()
{
    const GfpganModel* v14 = ModelCatalogue::find_gfpgan_model("GFPGANv1.4");
    QVERIFY(v14);
    QCOMPARE(v14->weights_file(), QStringLiteral("GFPGANv1.4.pth"));
    QCOMPARE(v14->download_path, QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.0/GFPGANv1.4.pth"));
    const GfpganModel* former = ModelCatalogue::find_gfpgan_model("RestoreFormer");
    QVERIFY(former);
    QCOMPARE(former->arch, QStringLiteral("RestoreFormer"));
    for (const GfpganModel& model : ModelCatalogue::gfpgan_models()) {
        QCOMPARE(model.channel_multiplier, 2);
        QCOMPARE(model.arch, model.name == "RestoreFormer" ? QStringLiteral("RestoreFormer") : QStringLiteral("clean"));
    }
    QVERIFY(ModelCatalogue::find_gfpgan_model("GFPGANv2") == nullptr);
}

QTEST_MAIN(TestPipelineRules)
#include "test_pipeline_rules.moc"
