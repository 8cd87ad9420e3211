#include "PairedDevices.h"

namespace tarnwick::cjson {

Json Codec<PairedPhone>::encode(const PairedPhone& v) {
    Json j = Json::object();
    put(j, "deviceID", v.deviceID);
    put(j, "name", v.name);
    put(j, "transportPublicKey", v.transportPublicKey);
    put(j, "signingPublicKey", v.signingPublicKey);
    put(j, "pairedAt", v.pairedAt);
    return j;
}

PairedPhone Codec<PairedPhone>::decode(const Json& j) {
    return {field<Uuid>(j, "deviceID"), field<std::string>(j, "name"), field<ByteVector>(j, "transportPublicKey"),
            field<ByteVector>(j, "signingPublicKey"), field<Date>(j, "pairedAt")};
}

Json Codec<PairedMac>::encode(const PairedMac& v) {
    Json j = Json::object();
    put(j, "deviceID", v.deviceID);
    put(j, "name", v.name);
    put(j, "publicKey", v.publicKey);
    put(j, "serviceName", v.serviceName);
    put(j, "pairedAt", v.pairedAt);
    return j;
}

PairedMac Codec<PairedMac>::decode(const Json& j) {
    return {field<Uuid>(j, "deviceID"), field<std::string>(j, "name"), field<ByteVector>(j, "publicKey"),
            field<std::string>(j, "serviceName"), field<Date>(j, "pairedAt")};
}

}  // namespace tarnwick::cjson
