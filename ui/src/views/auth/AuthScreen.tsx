import { useState } from "react";
import type { FormEvent, ReactNode } from "react";
import { AlertCircle, Info, Loader2, Lock, Mail } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { Label } from "../../components/ui/label";
import { login, signup } from "../../lib/commands";
import { localPasswordError, signInErrorText, type AuthMode } from "./authErrors";

const TEXTS = {
  login: {
    title: "Welcome back",
    description: "Sign in to your Kelvo account to continue",
    submit: "Sign In",
    switchQuestion: "Don't have an account?",
    switchAction: "Sign up",
  },
  signup: {
    title: "Create an account",
    description: "Enter your details to get started with Kelvo",
    submit: "Create Account",
    switchQuestion: "Already have an account?",
    switchAction: "Sign in",
  },
} as const;

interface FieldProps {
  id: string;
  label: string;
  type: string;
  placeholder: string;
  icon: ReactNode;
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}

function Field({ id, label, type, placeholder, icon, value, disabled, onChange }: FieldProps) {
  return (
    <div className="space-y-2 short:space-y-1">
      <Label htmlFor={id}>{label}</Label>
      <div className="relative">
        <span className="pointer-events-none absolute left-4 top-3 text-text-muted">{icon}</span>
        <Input
          id={id}
          type={type}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          className="pl-11"
          required
          disabled={disabled}
        />
      </div>
    </div>
  );
}

export interface AuthScreenProps {
  onAuthenticated: (email: string, mode: AuthMode) => void;
  // Why the user has to sign in (an expired session); none after a sign-out of their own.
  reason?: string | null;
}

export function AuthScreen({ onAuthenticated, reason = null }: AuthScreenProps) {
  const [mode, setMode] = useState<AuthMode>("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const texts = TEXTS[mode];

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    setError(null);
    const local = localPasswordError(mode, password, confirmation);
    if (local) {
      setError(local);
      return;
    }
    setBusy(true);
    try {
      const result = mode === "login" ? await login(email, password) : await signup(email, password);
      onAuthenticated(result.email, mode);
    } catch (err) {
      console.error(mode === "login" ? "Sign-in failed:" : "Sign-up failed:", err);
      setError(signInErrorText(err, mode));
    } finally {
      setBusy(false);
    }
  };

  const lock = <Lock className="h-4 w-4" />;
  const fields: Omit<FieldProps, "disabled">[] = [
    {
      id: "email",
      label: "Email",
      type: "email",
      placeholder: "you@example.com",
      icon: <Mail className="h-4 w-4" />,
      value: email,
      onChange: setEmail,
    },
    {
      id: "password",
      label: "Password",
      type: "password",
      placeholder: "Enter your password",
      icon: lock,
      value: password,
      onChange: setPassword,
    },
  ];
  if (mode === "signup") {
    fields.push({
      id: "confirmPassword",
      label: "Confirm Password",
      type: "password",
      placeholder: "Confirm your password",
      icon: lock,
      value: confirmation,
      onChange: setConfirmation,
    });
  }

  const switchMode = () => {
    setMode(mode === "login" ? "signup" : "login");
    setError(null);
    setConfirmation("");
  };

  return (
    <div className="titlebar-drag-region relative flex min-h-screen items-center justify-center bg-surface p-4">
      {/* White glows read as grey blotches on the dark surface, so the dark theme has none. */}
      <div
        className="pointer-events-none fixed inset-0 dark:hidden"
        style={{
          background:
            "radial-gradient(circle at 15% 20%, rgba(255,255,255,0.6), transparent 25%)," +
            "radial-gradient(circle at 85% 80%, rgba(255,255,255,0.4), transparent 25%)",
        }}
      />
      <Card className="titlebar-no-drag relative z-10 w-full max-w-[448px]">
        <form onSubmit={submit}>
          <CardHeader className="items-center text-center short:pt-5">
            <img src="/logo-64.png" width={64} height={64} alt="Kelvo" className="mb-4 drop-shadow-md short:mb-2 short:h-12 short:w-12" />
            <CardTitle className="text-2xl text-center">{texts.title}</CardTitle>
            <CardDescription className="text-center">{texts.description}</CardDescription>
          </CardHeader>
          <CardContent className="space-y-4 short:space-y-3">
            {/* The message line keeps its room while empty, so the card does not jump when an
                error appears. */}
            <div className="min-h-11">
            {reason && !error && (
              <div role="status" className="flex items-center gap-2 rounded-sm bg-accent/10 p-3 text-sm text-text-primary">
                <Info className="h-4 w-4 shrink-0 text-accent" />
                <span>{reason}</span>
              </div>
            )}
            {error && (
              <div role="alert" className="flex items-center gap-2 rounded-sm bg-destructive/10 p-3 text-sm text-destructive">
                <AlertCircle className="h-4 w-4 shrink-0" />
                <span>{error}</span>
              </div>
            )}
            </div>
            {fields.map((f) => (
              <Field key={f.id} {...f} disabled={busy} />
            ))}
          </CardContent>
          <CardFooter className="flex-col space-y-4">
            <Button type="submit" className="w-full" disabled={busy}>
              {busy && <Loader2 className="h-4 w-4 animate-spin" />}
              {texts.submit}
            </Button>
            <p className="text-center text-sm text-text-muted">
              {texts.switchQuestion}{" "}
              <button
                type="button"
                onClick={switchMode}
                disabled={busy}
                className="font-medium text-accent-text hover:underline dark:hover:text-accent-light dark:hover:no-underline cursor-pointer disabled:opacity-50"
              >
                {texts.switchAction}
              </button>
            </p>
          </CardFooter>
        </form>
      </Card>
    </div>
  );
}
