/*
 * Formats a receiver error word for messages as its decimal number, followed by its meaning in
 * parentheses when the word matches a ReceiverError.
 */
#include "protocol/receiver_errors.h"

namespace quillon {

std::string DescribeReceiverError(uint16_t word) {
    // Stays null for a word that matches no enumerator, and then only the number is returned.
    const char* meaning = nullptr;
    // The word is cast to the enum without a range check; unmatched values fall through the switch
    // and leave meaning null.
    switch (static_cast<ReceiverError>(word)) {
        case ReceiverError::None: meaning = "no error"; break;
        case ReceiverError::Checksum: meaning = "checksum"; break;
        case ReceiverError::PacketLength: meaning = "packet length or block size"; break;
        case ReceiverError::Address: meaning = "address outside every area"; break;
        case ReceiverError::Count: meaning = "count above the block size"; break;
        case ReceiverError::NotErased: meaning = "not erased"; break;
        case ReceiverError::VerifyMismatch: meaning = "verify mismatch"; break;
        case ReceiverError::TransferHeader: meaning = "transfer header missing or its length wrong"; break;
        case ReceiverError::TransferCrc: meaning = "image CRC"; break;
        case ReceiverError::EraseSelector: meaning = "erase selector"; break;
        case ReceiverError::BaudRate: meaning = "baud rate not supported"; break;
        case ReceiverError::Injected: meaning = "injected fault"; break;
        case ReceiverError::DspNotStarted: meaning = "DSP mode not started"; break;
        case ReceiverError::DspLineOrder: meaning = "DSP line out of order"; break;
        case ReceiverError::DspLineSum: meaning = "DSP line sum"; break;
        case ReceiverError::DspLineFormat: meaning = "DSP line malformed"; break;
        case ReceiverError::DspNotErased: meaning = "DSP flash not erased"; break;
        case ReceiverError::DspAreaFull: meaning = "DSP flash full"; break;
    }
    const std::string number = std::to_string(word);
    return meaning ? number + " (" + meaning + ")" : number;
}

}  // namespace quillon
