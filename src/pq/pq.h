#pragma once
// The project's Parquet subset: a flat PLAIN writer and a reader for common files.

#include "pq/FileReader.h"
#include "pq/FileWriter.h"
#include "pq/OutputStream.h"
#include "pq/Schema.h"
#include "pq/StreamReader.h"
#include "pq/StreamWriter.h"
#include "pq/Types.h"
