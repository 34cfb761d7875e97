// Helpers of the class-interface streams: the count rule and the copy
// between two streams that SaveToStream and LoadFromStream share.
#pragma once

#include "OrbalFlow/IOrbalFlow.h"

#include <algorithm>

namespace OrbalFlow::XImpl {

// min(length, available), never below 0: the count every stream operation
// works on.
inline int ClampLength(int length, int available) { return std::max(0, std::min(length, available)); }

// Copies min(length, source length) front bytes of `source` to the end of
// `target`; the source keeps them. The count, or 0 when the copy or the write
// came short (or a stream is null, or nothing was asked).
int CopyStream(const IOrbalFlow* source, IOrbalFlow* target, int length);

}  // namespace OrbalFlow::XImpl
