// Hand-built patches for the fuzz targets' seeds: the model's bytes of a
// patch (model.h), under the name the seeds know.
#pragma once

#include "model.h"
