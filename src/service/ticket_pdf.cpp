// The ticket as a PDF document.

#include "service/barcode_service.hpp"

namespace evenko::service {

Result<std::string> BarcodeService::GenerateTicketPDF(const storage::Barcode&,
                                                      const storage::Event&) const {
  return failMsg("output pdf: not available");
}

}  // namespace evenko::service
