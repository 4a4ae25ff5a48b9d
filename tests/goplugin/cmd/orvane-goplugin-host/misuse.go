package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"fmt"
	"math/big"
	"net"
	"os"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/metadata"

	"github.com/openbao/openbao/sdk/v2/plugin/pb"
	"orvane/goplugin/host"
)

// runMisuse sends what a misbehaving host might. Each call must get an
// error, and the plugin must go on serving its mount afterwards.
func runMisuse(path string) error {
	var s steps
	var p *host.Process
	var m, gone *host.Mount
	s.run("launch", func() (err error) {
		p, err = host.Launch(path, os.Stderr)
		return err
	})
	defer func() {
		if p != nil {
			p.Kill()
		}
	}()
	s.run("mount", func() (err error) {
		if m, err = p.Mount("misuse", nil); err != nil {
			return err
		}
		if gone, err = p.Mount("misuse", nil); err != nil {
			return err
		}
		return gone.Cleanup()
	})
	if s.failed != nil {
		return s.failed // the cases below need the mounts
	}
	alive := func() error {
		r, err := m.Request("list", "role/", nil, false)
		if err != nil {
			return fmt.Errorf("the plugin stopped serving its mount: %w", err)
		}
		if r.HasErr {
			return fmt.Errorf("the plugin's mount answers %+v", r)
		}
		return nil
	}

	backend := pb.NewBackendClient(p.Conn())
	metadataCases := []struct {
		name string
		md   metadata.MD
	}{
		{"without multiplex_id", nil},
		{"with an empty multiplex_id", metadata.Pairs("multiplex_id", "")},
		{"with two multiplex_id values", metadata.Pairs("multiplex_id", m.ID, "multiplex_id", m.ID)},
		{"with an unknown multiplex_id", metadata.Pairs("multiplex_id", host.NewMultiplexID())},
		{"after the mount's Cleanup", metadata.Pairs("multiplex_id", gone.ID)},
	}
	for _, c := range metadataCases {
		s.run("backend calls "+c.name, func() error {
			ctx, cancel := context.WithTimeout(context.Background(), host.CallTimeout)
			defer cancel()
			if c.md != nil {
				ctx = metadata.NewOutgoingContext(ctx, c.md)
			}
			calls := map[string]func() error{
				"HandleRequest": func() error {
					_, err := backend.HandleRequest(ctx, &pb.HandleRequestArgs{Request: &pb.Request{Operation: "list", Path: "role/", Data: "null"}})
					return err
				},
				"HandleExistenceCheck": func() error {
					_, err := backend.HandleExistenceCheck(ctx, &pb.HandleExistenceCheckArgs{Request: &pb.Request{Operation: "update", Path: "role/x", Data: "null"}})
					return err
				},
				"SpecialPaths": func() error { _, err := backend.SpecialPaths(ctx, &pb.Empty{}); return err },
				"Type":         func() error { _, err := backend.Type(ctx, &pb.Empty{}); return err },
				"Initialize":   func() error { _, err := backend.Initialize(ctx, &pb.InitializeArgs{}); return err },
				"InvalidateKey": func() error {
					_, err := backend.InvalidateKey(ctx, &pb.InvalidateKeyArgs{Key: "role/x"})
					return err
				},
				"Cleanup": func() error { _, err := backend.Cleanup(ctx, &pb.Empty{}); return err },
			}
			for name, call := range calls {
				if err := call(); err == nil {
					return fmt.Errorf("%s succeeded", name)
				}
			}
			return alive()
		})
	}

	s.run("a storage reply with an error", func() error {
		if err := expectWrite(m, "role/kept", roleForAnyPlugin(), "create"); err != nil {
			return err
		}
		m.Storage.SetFailing(true)
		r, err := m.Request("read", "role/kept", nil, false)
		m.Storage.SetFailing(false)
		if err != nil {
			return err
		}
		if !r.HasErr && r.ErrorText() == "" {
			return fmt.Errorf("a role read over failing storage answered %+v", r)
		}
		r, err = m.Request("read", "role/kept", nil, false)
		if err != nil {
			return err
		}
		return plainData(r)
	})

	foreign, err := foreignCertificate()
	if err != nil {
		return err
	}
	tlsCases := []struct {
		name string
		cert *tls.Certificate
	}{
		{"a connection without a client certificate", nil},
		{"a connection with a foreign client certificate", &foreign},
	}
	for _, c := range tlsCases {
		s.run(c.name, func() error {
			// Only the plugin's check of its callers is under test here, so
			// this client takes whatever certificate the plugin shows.
			config := &tls.Config{InsecureSkipVerify: true, ServerName: "localhost", MinVersion: tls.VersionTLS12}
			if c.cert != nil {
				// Sent whatever authorities the plugin names.
				config.GetClientCertificate = func(*tls.CertificateRequestInfo) (*tls.Certificate, error) {
					return c.cert, nil
				}
			}
			err := dialAndCall(p.Addr(), config, m.ID)
			if err == nil {
				return fmt.Errorf("the plugin answered")
			}
			return alive()
		})
	}
	s.run("cleanup and controller shutdown", func() error {
		if err := m.Cleanup(); err != nil {
			return err
		}
		err := p.Shutdown()
		p = nil
		return err
	})
	return s.failed
}

// roleForAnyPlugin is a role body both plugins accept.
func roleForAnyPlugin() map[string]interface{} {
	return map[string]interface{}{"bind_secret_hash": bindSecretHash, "bound_dids": "*"}
}

// dialAndCall opens a fresh connection to the plugin with the given TLS and
// makes one backend call.
func dialAndCall(addr net.Addr, config *tls.Config, id string) error {
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	conn, err := grpc.DialContext(ctx, "unused",
		grpc.WithTransportCredentials(credentials.NewTLS(config)),
		grpc.WithContextDialer(func(ctx context.Context, _ string) (net.Conn, error) {
			var d net.Dialer
			return d.DialContext(ctx, addr.Network(), addr.String())
		}))
	if err != nil {
		return err
	}
	defer conn.Close()
	ctx = metadata.AppendToOutgoingContext(ctx, "multiplex_id", id)
	_, err = pb.NewBackendClient(conn).Type(ctx, &pb.Empty{})
	return err
}

// foreignCertificate is a certificate shaped like the host's, but not the
// one the plugin was given.
func foreignCertificate() (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	template := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "localhost"},
		DNSNames:              []string{"localhost"},
		NotBefore:             time.Now().Add(-time.Minute),
		NotAfter:              time.Now().Add(time.Hour),
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth, x509.ExtKeyUsageServerAuth},
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}
