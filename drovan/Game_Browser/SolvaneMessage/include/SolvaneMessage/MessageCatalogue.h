// The catalogue file reader. A catalogue "message.<service>.xml" looks like:
//
//   <solvane>
//     <version>1.0.0.1</version>
//     <message>
//       <service name="runtime">
//         <messagelist>            (optional: entries may sit under service)
//           <messageinfo name="regist" requirereturn="true" destination="runtime">
//             <property name="name" type="string" transfer="send"/>
//           </messageinfo>
//
// Attribute values and the version are at most 511 bytes.
#pragma once

#include <string_view>

#include "SolvaneMessage/MessageDefinition.h"
#include "SolvaneReturnCode.h"

class CKLXMLWrapper;

// A service name that may name a catalogue file: 1 to 31 letters, digits
// or '_'. Anything else never reaches the file system.
bool IsValidServiceName(std::string_view service);

// Loads "message.<service>.xml" from the current folder into `catalogue`:
// OK; CATALOGUELOAD (32) for a refused name (no box), a file that cannot be
// read or parsed (the user sees the "XML Parsing error" box) or a missing
// required part; RETURNTOALL (48) for a reply required from "all".
// Definitions read before a failure stay in the catalogue.
SolvaneReturnCode LoadMessageCatalogue(std::string_view service, ServiceCatalogue& catalogue);

// The same over a document already loaded (its first element current).
SolvaneReturnCode ReadMessageCatalogue(CKLXMLWrapper& xml, ServiceCatalogue& catalogue);
