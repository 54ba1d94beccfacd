#pragma once
// Everything of the record log. Most files need less: LoggerCore.h to hold a Logger or declare a
// record type, LoggerRead.h, LoggerWrite.h or LoggerStream.h to use the file steps.

#include "logger/LoggerCore.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerSchema.h"
#include "logger/LoggerStream.h"
#include "logger/LoggerWrite.h"
#include "logger/VfdLogRecord.h"
