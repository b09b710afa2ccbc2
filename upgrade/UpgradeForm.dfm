object UpgradeForm: TUpgradeForm
  BorderIcons = [biSystemMenu]
  BorderStyle = bsDialog
  Caption = 'QMX Upgrade'
  ClientHeight = 215
  ClientWidth = 440
  Font.Charset = 1
  Font.Color = -16777208
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  PixelsPerInch = 96
  Position = poScreenCenter
  Visible = False
  TextHeight = 13
  object Heading: TKX_Label
    Left = 12
    Top = 12
    Width = 416
    Height = 18
    AutoSize = False
    Caption = 'Upgrade QMX'
    Font.Charset = 1
    Font.Color = -16777208
    Font.Height = -13
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsBold]
    ShowFocus = False
  end
  object PackageCaption: TKX_Label
    Left = 12
    Top = 42
    Width = 56
    Height = 13
    AutoSize = False
    Caption = 'Package:'
    ShowFocus = False
  end
  object PackageName: TKX_Label
    Left = 72
    Top = 42
    Width = 356
    Height = 26
    AutoSize = False
    ShowFocus = False
    WordWrap = True
  end
  object FolderCaption: TKX_Label
    Left = 12
    Top = 72
    Width = 56
    Height = 13
    AutoSize = False
    Caption = 'Folder:'
    ShowFocus = False
  end
  object FolderName: TKX_Label
    Left = 72
    Top = 72
    Width = 356
    Height = 26
    AutoSize = False
    ShowFocus = False
    WordWrap = True
  end
  object Progress: TProgressBar
    Left = 12
    Top = 104
    Width = 416
    Height = 17
  end
  object Status: TKX_Label
    Left = 12
    Top = 128
    Width = 416
    Height = 41
    AutoSize = False
    ShowFocus = False
    WordWrap = True
  end
  object ChooseButton: TKX_Button
    Left = 12
    Top = 178
    Width = 120
    Height = 25
    Caption = '&Choose package...'
    TabOrder = 2
    OnClick = ChooseButtonClick
  end
  object CheckButton: TKX_Button
    Left = 138
    Top = 178
    Width = 120
    Height = 25
    Caption = 'Check for up&dates'
    TabOrder = 3
    Visible = False
    OnClick = CheckButtonClick
  end
  object SkipButton: TKX_Button
    Left = 12
    Top = 178
    Width = 110
    Height = 25
    Caption = '&Skip this version'
    TabOrder = 5
    Visible = False
    OnClick = SkipButtonClick
  end
  object RemindButton: TKX_Button
    Left = 247
    Top = 178
    Width = 100
    Height = 25
    Caption = '&Remind me later'
    TabOrder = 4
    Visible = False
    OnClick = RemindButtonClick
  end
  object UpgradeButton: TKX_Button
    Left = 272
    Top = 178
    Width = 75
    Height = 25
    Caption = '&Upgrade'
    Default = True
    TabOrder = 0
    OnClick = UpgradeButtonClick
  end
  object CloseButton: TKX_Button
    Left = 353
    Top = 178
    Width = 75
    Height = 25
    Cancel = True
    Caption = 'Cancel'
    TabOrder = 1
    OnClick = CloseButtonClick
  end
end
