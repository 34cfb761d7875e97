// The whole exported interface of mesilo.
#pragma once

#include "mesilo/Errors.h"
#include "mesilo/Hash.h"
#include "mesilo/Logger.h"
#include "mesilo/LoggerWriter.h"
#include "mesilo/Util.h"
#include "mesilo/ZxLogger.h"
