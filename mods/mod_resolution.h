#pragma once
// Records of the resolved mod plan that the selection closure already produces.
#include <string>

namespace LumivaneV4 {

struct ModResolution {
    // A feature switched on because an enabled feature of another package requires it.
    struct ImplicitFeature {
        std::string package;
        std::string feature;
        std::string required_by_package;
        std::string required_by_feature;
    };
    struct Diagnostic {
        std::string message;
        std::string subject;
        std::string package;
        std::string feature;
        std::string related_package;
        std::string related_feature;
    };
};

}  // namespace LumivaneV4
