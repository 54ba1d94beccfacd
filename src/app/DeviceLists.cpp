/*
 * Allocates both lists empty; without a delete, they outlast static destruction.
 */
#include "app/DeviceLists.h"

std::vector<VFD*>* const vfdDevices = new std::vector<VFD*>();
std::vector<Logger*>* const loggerDevices = new std::vector<Logger*>();
