#include "XStreamCopy.h"

#include <algorithm>
#include <vector>

namespace OrbalFlow::XImpl {

int CopyStream(const IOrbalFlow* source, IOrbalFlow* target, int length) {
    if (source == nullptr || target == nullptr || length <= 0) return 0;
    const int count = std::min(length, source->GetLength());
    if (count <= 0) return 0;
    std::vector<char> buffer(static_cast<size_t>(count));
    if (source->CopyTo(buffer.data(), count) != count) return 0;
    if (target->Write(buffer.data(), count) != count) return 0;
    return count;
}

}  // namespace OrbalFlow::XImpl
