#include "HandshakeMessages.h"

namespace tarnwick::cjson {

Json Codec<ClientHello>::encode(const ClientHello& v) {
    Json j = Json::object();
    put(j, "version", v.version);
    put(j, "phoneID", v.phoneID);
    put(j, "macID", v.macID);
    put(j, "ephemeralKey", v.ephemeralKey);
    return j;
}

ClientHello Codec<ClientHello>::decode(const Json& j) {
    return {field<std::int64_t>(j, "version"), field<Uuid>(j, "phoneID"), field<Uuid>(j, "macID"),
            field<ByteVector>(j, "ephemeralKey")};
}

Json Codec<ServerHello>::encode(const ServerHello& v) {
    Json j = Json::object();
    put(j, "ephemeralKey", v.ephemeralKey);
    put(j, "confirmation", v.confirmation);
    return j;
}

ServerHello Codec<ServerHello>::decode(const Json& j) {
    return {field<ByteVector>(j, "ephemeralKey"), field<ByteVector>(j, "confirmation")};
}

Json Codec<ClientFinished>::encode(const ClientFinished& v) {
    Json j = Json::object();
    put(j, "confirmation", v.confirmation);
    return j;
}

ClientFinished Codec<ClientFinished>::decode(const Json& j) {
    return {field<ByteVector>(j, "confirmation")};
}

}  // namespace tarnwick::cjson
