#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "recorder/Services/REST/BRVFolder.h"

namespace brivaro {

// One node of the folder tree the folder picker shows: a folder of the REST
// API and its child nodes, filled when the picker opens it. A node without a
// folder is the site's answer "no folder", or the model's fetching sentinel.
class BRVFolderNode {
public:
    using List = std::vector<std::shared_ptr<BRVFolderNode>>;

    explicit BRVFolderNode(std::optional<BRVFolder> folder = std::nullopt) : folder_(std::move(folder)) {}

    const std::optional<BRVFolder>& representedObject() const { return folder_; }
    const List& childNodes() const { return children_; }
    List& mutableChildNodes() { return children_; }

private:
    std::optional<BRVFolder> folder_;
    List children_;
};

}  // namespace brivaro
