// OrbalWire::Filter and OrbalWire::FilterChain: plug-in filters that
// transform what a link sends or receives, and the chains that order them.
//
// A plug-in is a library exporting "DoSendFilter" and/or "DoRecvFilter", each
// a FilterFunction. It is loaded by absolute path or, for a bare file name,
// from the program's folder only ("X.dll" is the file libX.so there); never
// through a search path. A filter reads what it can use from `input`
// (removing it; the rest stays for its next call), writes to `output` (empty
// at the call) and returns:
//   0  pass: the output goes on to the next filter (after the last one it is
//      the chain's result);
//   1  hold: the chain stops without an event (code 0x03020002);
//   2  failed with a code of its own left in OrbalHost::SetLastError: the
//      link's filter-error event gets that code; the chain stops (0xFFFFFFFF);
//   3  output ready, call again: the output passes the filters after this
//      one, then this filter is called again with its remaining input, as
//      long as it returns 3 and the link is open;
//   other: failed; the filter-error event gets 0x03020001; the chain stops.
// Receive filters run on a pool worker under the link's event lock; send
// filters in the thread that called Link::Send. A passed receive chain queues
// its output for Link::GetFilteredReadMemory and fires OnFilteredRecv (each
// output of a 3 likewise); a passed send chain's output is what gets sent
// (the outputs of a 3 are sent one after another as one buffer).
#pragma once

#include <cstdint>

#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Link.h"

namespace OrbalWire {

using FilterFunction = uint32_t (*)(Link::_THandle* link, Filter::_THandle* filter, OrbalFlow::_THandle* input,
                                    OrbalFlow::_THandle* output, uint32_t filterKey);

namespace Filter {

// Loads the plug-in; null with 0x03020000 when the file cannot be found or
// loaded from an allowed place or exports neither function (the library is
// then unloaded), 0x03000003 out of memory, 0x03000001 otherwise.
_THandle* CreateHandle(const char* fileName);
// Gives back the creator's reference; the plug-in stays loaded while a chain
// holds the filter. 0x03000005 for null.
void DestroyHandle(_THandle* filter);
// Copies the name with its zero; false with 0x03000002 for a null buffer, a
// size of 0 or a name that does not fit. Stores nothing on success.
bool GetFilterName(_THandle* filter, char* buffer, uint32_t size);
// Stores a copy; false with 0x03000002 for a null text.
bool SetFilterName(_THandle* filter, const char* name);

}  // namespace Filter

// A chain lent by its link (Link::LockSendFilterChain/LockRecvFilterChain);
// edit it only between that lock and the matching unlock.
namespace FilterChain {

// Appends an entry with its own reference on the filter and fresh streams.
// The same filter may be added more than once. Null chain or filter:
// 0x03000005; a filter whose plug-in lacks this chain's function
// ("DoSendFilter" for a send chain, "DoRecvFilter" for a receive chain):
// 0x03000002. No code on success.
bool AddFilter(_THandle* chain, Filter::_THandle* filter, uint32_t filterKey);
// Removes the first entry with that filter; false when none.
bool RemoveFilter(_THandle* chain, Filter::_THandle* filter);
void RemoveAllFilters(_THandle* chain);
// The filter of entry `index` (no reference added); null beyond the end.
Filter::_THandle* GetFilter(_THandle* chain, uint32_t index);
// Key of the first entry with the filter, 0 when none; 0xFFFFFFFF with
// 0x03000005 for a null chain or filter.
uint32_t GetFilterKey(_THandle* chain, Filter::_THandle* filter);
// Index of the first entry with the filter; 0xFFFFFFFF when none (with
// 0x03000005 for a null chain or filter).
uint32_t GetIndex(_THandle* chain, Filter::_THandle* filter);
// Number of entries; 0xFFFFFFFF with 0x03000005 for null.
uint32_t GetSize(_THandle* chain);

}  // namespace FilterChain
}  // namespace OrbalWire
