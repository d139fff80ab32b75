#pragma once

#include <QString>
#include <QVector>

// The face-restoration models offered in the window, in the order of its combo box.
struct GfpganModel
{
    QString name;
    QString download_path; // on the publisher's release-download host
    QString arch;          // "clean" or "RestoreFormer"
    int channel_multiplier;

    QString weights_file() const;
};

// A helper network's weights file, shared by every model: the face detector and the face parser.
struct FaceHelperFile
{
    QString file_name;     // in the working directory
    QString download_path; // on the same host as the models' weights
};

namespace ModelCatalogue {

// The weights file of a model name in the working directory: the name followed by ".pth".
QString weights_file(const QString& model_name);

const QVector<GfpganModel>& gfpgan_models();

// The catalogue entry of a model name, or null for a name not in it.
const GfpganModel* find_gfpgan_model(const QString& name);

// The face detector's and the face parser's files, in that order.
const QVector<FaceHelperFile>& face_helper_files();

// The upscaler models offered in the window, in the order of its combo box.
const QStringList& upscaler_models();

} // namespace ModelCatalogue
