// Where the merger gets the objects it works with: the image-set information
// object, the image service, the selected-version merger, the rebasing
// controller and the builder of the merge global parameters.  Tests put their
// own doubles in through Replace.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/IDiskImgInfo.h"
#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/merge/IMergeSelImgPart.h"
#include "ImgMerge/PnImgMerge/rebase/ILaterPart.h"
#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "imagelib/file/VoImgCallback.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

class CMergeRun;

// A null entry is an object this build cannot make.
struct ImgMergePartsTable {
    IDiskImgInfo* (*createDiskImgInfo)() = nullptr;
    ISteward* (*createSteward)() = nullptr;
    std::unique_ptr<IMergeSelImgPart> (*createMergeSelImg)(IJournal& journal, const IHostLink* host) = nullptr;
    // The journal of one merger (each merger has its own).
    std::unique_ptr<IJournal> (*createJournal)(const IHostLink* host) = nullptr;
    std::unique_ptr<ILaterPart> (*createLaterController)() = nullptr;
    // Fills the merge global parameters of a run.
    Result (*initGlobalParamter)(const CMergeRun* run, MergeGlobalParams* params) = nullptr;
    // Checks that the set's files form the chain `versions` describes.
    Result (*checkChain)(const ImgRecordList& images, const std::vector<VersionRecord>& versions) = nullptr;
};

class CImgMergeParts {
public:
    CImgMergeParts() = delete;

    // One reference each, or nullptr.
    static IDiskImgInfo* CreateDiskImgInfo();
    static ISteward* CreateSteward();
    static std::unique_ptr<IMergeSelImgPart> CreateMergeSelImg(IJournal& journal, const IHostLink* host);
    static std::unique_ptr<IJournal> CreateJournal(const IHostLink* host);
    static std::unique_ptr<ILaterPart> CreateLaterController();
    // Whether this build can make the rebasing controller.
    static bool HasLaterController();
    // Fills the run's merge global parameters; 0x005 when this build cannot.
    static Result InitGlobalParamter(const CMergeRun* run, MergeGlobalParams* params);
    // 0x00C when the files of `images` disagree about their chain, or with
    // the version list and the versions the image records give them; 0x005
    // when this build cannot check.
    static Result CheckChain(const ImgRecordList& images, const std::vector<VersionRecord>& versions);

    static ImgMergePartsTable Defaults();
    // Installs another table (tests); returns the one it replaces.
    static ImgMergePartsTable Replace(const ImgMergePartsTable& table);
};

}  // namespace imgmerge
