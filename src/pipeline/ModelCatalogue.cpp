#include "ModelCatalogue.h"

#include <QStringList>

QString GfpganModel::weights_file() const
{
    return ModelCatalogue::weights_file(name);
}

namespace ModelCatalogue {

QString weights_file(const QString& model_name)
{
    return model_name + QStringLiteral(".pth");
}

const QVector<GfpganModel>& gfpgan_models()
{
    static const QVector<GfpganModel> models = {
        {QStringLiteral("GFPGANCleanv1-NoCE-C2"),
         QStringLiteral("/TencentARC/GFPGAN/releases/download/v0.2.0/GFPGANCleanv1-NoCE-C2.pth"),
         QStringLiteral("clean"), 2},
        {QStringLiteral("GFPGANv1.3"), QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.0/GFPGANv1.3.pth"),
         QStringLiteral("clean"), 2},
        // Published under the v1.3.0 release, not a v1.4 one.
        {QStringLiteral("GFPGANv1.4"), QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.0/GFPGANv1.4.pth"),
         QStringLiteral("clean"), 2},
        {QStringLiteral("RestoreFormer"),
         QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.4/RestoreFormer.pth"),
         QStringLiteral("RestoreFormer"), 2},
    };
    return models;
}

const GfpganModel* find_gfpgan_model(const QString& name)
{
    for (const GfpganModel& model : gfpgan_models()) {
        if (model.name == name)
            return &model;
    }
    return nullptr;
}

const QVector<FaceHelperFile>& face_helper_files()
{
    static const QVector<FaceHelperFile> files = {
        {QStringLiteral("detection_Resnet50_Final.pth"),
         QStringLiteral("/xinntao/facexlib/releases/download/v0.1.0/detection_Resnet50_Final.pth")},
        {QStringLiteral("parsing_parsenet.pth"),
         QStringLiteral("/xinntao/facexlib/releases/download/v0.2.2/parsing_parsenet.pth")},
    };
    return files;
}

const QStringList& upscaler_models()
{
    static const QStringList models = {QStringLiteral("realesr-animevideov3"), QStringLiteral("realesrgan-x4plus"),
                                       QStringLiteral("realesrgan-x4plus-anime")};
    return models;
}

} // namespace ModelCatalogue
