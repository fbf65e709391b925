#!/bin/sh
# A test CA, the gateway's certificate and the agent's client certificate for TLS between
# rfid-agent and its gateway, made with openssl in the current directory:
#   gateway-ca.pem          the CA certificate: the agent's gateway-ca, the gateway's client CA
#   gateway.pem, gateway.key   the gateway's certificate and key
#   client.pem, client.key     the agent's certificate and key (mutual TLS)
#   ca.key                  the CA's key: keep it off both hosts
# The gateway's certificate names the host and the IP address the agent may dial (the host
# part of its "gateway" key); a name it does not carry fails the handshake.
# usage: GATEWAY_NAME=gateway.example GATEWAY_IP=192.0.2.10 sh gateway-tls-certificates.sh
set -eu
: "${GATEWAY_NAME:?the gateway host name}" "${GATEWAY_IP:?the gateway IP address}"
umask 077

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
  -subj "/CN=rfid-agent test CA" -keyout ca.key -out gateway-ca.pem

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=$GATEWAY_NAME" -keyout gateway.key -out gateway.csr
printf 'subjectAltName=DNS:%s,IP:%s\nextendedKeyUsage=serverAuth\n' \
  "$GATEWAY_NAME" "$GATEWAY_IP" >gateway.ext
openssl x509 -req -days 365 -in gateway.csr -CA gateway-ca.pem -CAkey ca.key \
  -CAcreateserial -extfile gateway.ext -out gateway.pem

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=rfid-agent" -keyout client.key -out client.csr
printf 'extendedKeyUsage=clientAuth\n' >client.ext
openssl x509 -req -days 365 -in client.csr -CA gateway-ca.pem -CAkey ca.key \
  -CAcreateserial -extfile client.ext -out client.pem

rm -f gateway.csr gateway.ext client.csr client.ext gateway-ca.srl
